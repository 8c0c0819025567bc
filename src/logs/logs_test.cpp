/*
 * Tests the logging path from the macros through the filter to the ring, the capture and the
 * console sink, along with target derivation and the warning limiter. Most cases log through the
 * real process-wide dispatcher, so they restore its filter and sinks and clear the stored lines
 * around themselves. Start-up can happen only once per process and is therefore run in a child
 * process. The console tests call the sink directly, and one uses a real pipe that nobody reads
 * until it is full.
 */
#include "error/app_error.h"
#include "logs/capture.h"
#include "logs/console_sink.h"
#include "logs/log.h"
#include "logs/log_limit.h"
#include "logs/message_visitor.h"
#include "logs/ring.h"
#include "logs/targets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::logs {
namespace {

// Registers a ring for each test. snapshot() and clear() work on storage that is not tied to one
// RingLayer object, so lines left by other tests have to be cleared too.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    set_filter(Filter{});
    add_sink(ring_);
  }
  void TearDown() override {
    // The ring goes first, so that nothing can be stored after the final clear.
    remove_sink(ring_.get());
    set_filter(Filter{});
    clear();
  }
  std::shared_ptr<RingLayer> ring_ = std::make_shared<RingLayer>();
};

TEST_F(LogsTest, RingKeepsTheNewest2000) {
  // One record more than the ring keeps: "record 0" is pushed out and "record 1" becomes the
  // oldest.
  for (int i = 0; i < 2001; ++i) TLOG_INFO(fmt::format("record {}", i));
  auto lines = snapshot();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().message, "record 1");
  EXPECT_EQ(lines.back().message, "record 2000");
  EXPECT_EQ(lines.front().level, "INFO");
  // Derived from this file's own path, src/logs/logs_test.cpp; moving or renaming the file changes
  // it.
  EXPECT_EQ(lines.front().target, "logs::logs_test");
}

TEST_F(LogsTest, ClearThenWriteAgain) {
  TLOG_WARN("one");
  EXPECT_EQ(clear_logs(), nullptr);
  EXPECT_EQ(get_logs(), nlohmann::ordered_json::array());
  TLOG_WARN("two");
  auto logs = get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "two");
  // Exactly four keys, in this order.
  std::vector<std::string> keys;
  for (auto it = logs[0].begin(); it != logs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "level", "target", "message"}));
  EXPECT_TRUE(logs[0]["at"].is_number_unsigned());
  // A time in seconds would be a thousand times smaller and fail this bound.
  EXPECT_GT(logs[0]["at"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST_F(LogsTest, BelowTheFilterReachesNoSink) {
  Capture capture;
  // Stopped by the default "info" that SetUp installed; the next info record is stopped by "warn".
  // Both the ring and the capture must end up with the error alone.
  TLOG_DEBUG("hidden");
  Filter f;
  ASSERT_TRUE(Filter::parse("warn", f));
  set_filter(f);
  TLOG_INFO("also hidden");
  TLOG_ERROR("shown");
  EXPECT_EQ(snapshot().size(), 1u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "shown");
}

TEST_F(LogsTest, FieldRendering) {
  // 171 is ab in hexadecimal, and 1 is padded to 01 in the rendered bytes.
  const std::uint8_t raw[] = {1, 171, 255};
  TLOG_INFO("msg", field("code", 3), field("ok", true), field("name", "a\"b\nc"), field("ratio", 2.0),
            field("big", 1e39), field("neg", -7), field("u", 7u), bytes("raw", raw),
            error("err", error::AppError::not_running()), display("shown", 42),
            field("wide", static_cast<I128>(-170141183460469231LL) * 1000));
  ASSERT_EQ(snapshot().size(), 1u);
  // Texts are quoted and escaped, while the message, the error and the displayed value stay plain.
  // 2.0 keeps its fraction so that it still reads as a float. The wide value is beyond 64 bits;
  // its cast comes before the multiplication, which would otherwise overflow.
  EXPECT_EQ(snapshot()[0].message,
            "msg code=3 ok=true name=\"a\\\"b\\nc\" ratio=2.0 big=1e39 neg=-7 u=7 raw=[01 ab ff] err=not running "
            "shown=42 wide=-170141183460469231000");
}

TEST(MessageVisitor, NoMessageFieldStartsWithABlank) {
  MessageVisitor v;
  v.record_i64("code", 3);
  v.record_bool("ok", true);
  EXPECT_EQ(std::move(v).take(), " code=3 ok=true");
  MessageVisitor w;
  w.record_str("a", "x");
  w.record_formatted("message", "later");
  // The message is appended without a blank wherever it arrives, so it must come first to read
  // well, as detail::write arranges.
  EXPECT_EQ(std::move(w).take(), " a=\"x\"later");
}

TEST(RingLayer, ClockBeforeTheEpochGivesZero) {
  clear();
  // Not registered as a sink: calling on_record directly lets the test choose the record's time.
  RingLayer ring;
  const Field fields[] = {{"message", Formatted{"old"}}};
  ring.on_record({Level::Info, "t", fields, std::chrono::system_clock::time_point(std::chrono::seconds(-5))});
  ring.on_record({Level::Info, "t", fields, std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'999'999))});
  auto lines = snapshot();
  ASSERT_EQ(lines.size(), 2u);
  // Five seconds before the epoch is clamped to 0 instead of wrapping round to a huge unsigned
  // number.
  EXPECT_EQ(lines[0].at, 0u);
  // 1,999,999 ns is just under 2 ms and is cut down to 1, not rounded up.
  EXPECT_EQ(lines[1].at, 1u);
  clear();
}

TEST(Filter, Directives) {
  struct Case {
    const char* text;
    bool valid;
    Level level;
    const char* target;
    bool enabled;
  };
  // Where a text is invalid, the level, target and last flag are placeholders that are not
  // checked. In the row with two nested targets, the longer one grants trace although the shorter
  // allows errors only.
  const Case cases[] = {
      {"info", true, Level::Info, "x", true},
      {"info", true, Level::Debug, "x", false},
      {"TRACE", true, Level::Trace, "a", true},
      {"warn,audio=debug", true, Level::Debug, "audio::engine", true},
      {"warn,audio=debug", true, Level::Debug, "audiox", false},
      {"warn,audio=debug", true, Level::Info, "net", false},
      {"tavrin::audio=error,tavrin::audio::engine=trace", true, Level::Trace, "tavrin::audio::engine::x", true},
      {"tavrin::audio=error", true, Level::Info, "other", false},
      {"off", true, Level::Error, "a", false},
      {"loud", true, Level::Trace, "loud::x", true},  // a bare target enables all of it
      {"info=bogus", false, Level::Info, "a", false},
      {"", false, Level::Info, "a", false},
      {"a b", false, Level::Info, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Filter f;
    EXPECT_EQ(Filter::parse(c.text, f), c.valid);
    if (c.valid) {
      EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
    }
  }
}

TEST(Console, ColourUnlessNoColor) {
  const Field fields[] = {{"message", Formatted{"app started"}}, field("n", 1)};
  const Record r{Level::Info, "lib", fields, std::chrono::system_clock::time_point(std::chrono::seconds(0))};
  // Two blanks follow the time because "INFO" is padded to five characters. The sinks are only
  // asked to format, so nothing reaches standard output.
  EXPECT_EQ(ConsoleSink(stdout, false).format(r), "1970-01-01T00:00:00.000000Z  INFO lib: app started n=1");
  EXPECT_NE(ConsoleSink(stdout, true).format(r).find("\x1b["), std::string::npos);
}

TEST(Console, InitFromEnvReadsNoColorAndFilter) {
  // Runs the real start-up once in a child process so the global state of this one is untouched.
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the spared last byte supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string self = exe;
  // The shell sets the variables for the child only, and the pipe collects its standard output,
  // where both the test report and the console sink write.
  auto run = [&](const char* env) {
    std::string cmd = std::string(env) + " " + self + " --gtest_filter=Console.Child 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  };
  // The child checks what its ring kept; each run must pass.
  auto plain = run("TAVRIN_CHILD=1 TAVRIN_CHILD_DEBUG=1 NO_COLOR=1 TAVRIN_LOG=debug");
  // Shows that the child really ran its test and that its own checks on the ring held; a skipped
  // test would not be reported as passed.
  EXPECT_NE(plain.find("[  PASSED  ] 1 test"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" DEBUG logs::logs_test: child debug"), std::string::npos) << plain;
  // By default the test framework does not colour its report when writing to a pipe, so an escape
  // sequence here would come from the sink.
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
  // An empty NO_COLOR leaves colours on. The filter text splits into the target "not" and the
  // level "valid=filter", which is no level, so parsing fails.
  auto coloured = run("TAVRIN_CHILD=1 TAVRIN_CHILD_DEBUG=0 NO_COLOR= TAVRIN_LOG=not=valid=filter");
  EXPECT_NE(coloured.find("[  PASSED  ] 1 test"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(coloured.find("child debug"), std::string::npos);  // invalid filter: "info"
  EXPECT_NE(coloured.find("child info"), std::string::npos);
}

TEST(Console, Child) {
  // Skipped in an ordinary run, since init_from_env would install its sinks in this process for
  // good and disturb the other tests.
  if (!std::getenv("TAVRIN_CHILD")) GTEST_SKIP() << "run by InitFromEnvReadsNoColorAndFilter";
  ASSERT_TRUE(init_from_env());
  // The second call must add no sinks: with a second ring layer, each record would show up twice
  // in the list below.
  EXPECT_FALSE(init_from_env());
  TLOG_DEBUG("child debug");
  TLOG_INFO("child info");
  const char* debug = std::getenv("TAVRIN_CHILD_DEBUG");
  ASSERT_NE(debug, nullptr);
  std::vector<std::string> kept;
  for (const auto& r : snapshot()) kept.push_back(r.message);
  if (std::string_view(debug) == "1") {
    EXPECT_EQ(kept, (std::vector<std::string>{"child debug", "child info"}));
  } else {
    EXPECT_EQ(kept, (std::vector<std::string>{"child info"}));
  }
}

TEST(Target, DerivedFromThePathAsTheModulePath) {
  struct Case {
    const char* path;
    const char* target;
  };
  // The rows cover a root that is dropped ("src/") and roots that are kept ("ice/", "turn/",
  // "tools/"), as well as a file named like its folder: "ice/agent.cpp" and "ice/agent/agent.cpp"
  // give the same target.
  const Case cases[] = {
      {"src/audio/engine/control.cpp", "audio::engine::control"},
      {"src/audio/engine/engine.cpp", "audio::engine"},
      {"/abs/tree/src/logs/ring.cpp", "logs::ring"},
      {"src/audio/pipeline/file_reader/file_reader.cpp", "audio::pipeline::file_reader"},
      {"ice/agent.cpp", "ice::agent"},
      {"ice/agent/agent.cpp", "ice::agent"},
      {"ice/agent/agent_internal.cpp", "ice::agent::agent_internal"},
      {"turn/client/client.cpp", "turn::client"},
      {"tools/engine/main.cpp", "tools::engine::main"},
  };
  for (const Case& c : cases) EXPECT_EQ(target_from_path(c.path), c.target) << c.path;
}

TEST(Target, ExplicitTargetsAreCarriedExactlyAndFilteredByThemselves) {
  Capture capture;
  Filter filter;
  // The effects record passes by its exact target and the agent's by the prefix "ice"; the other
  // two fall under the default "warn" and are dropped.
  ASSERT_TRUE(Filter::parse("warn,audio::effects=info,ice=debug", filter));
  set_filter(filter);
  TLOG_INFO_AT(targets::AUDIO_EFFECTS, "plugin failed to load", field("node_id", "p1"));
  TLOG_DEBUG_AT(targets::ICE_AGENT, "vnet is enabled");
  TLOG_INFO_AT(targets::TURN_CLIENT, "filtered out");
  TLOG_INFO("derived, filtered out");
  // There is no fixture here to restore the filter, so it is reset before the first assertion on
  // the result that could leave the test early.
  set_filter(Filter{});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "audio::effects");
  EXPECT_EQ(lines[0].message, "plugin failed to load node_id=\"p1\"");
  EXPECT_EQ(lines[1].target, "ice::agent");
  EXPECT_EQ(lines[1].level, "DEBUG");
}

// A stalled reader of standard output must not hold up the threads that log.
TEST(Console, AFullPipeDropsWholeLinesAndCountsThemInsteadOfBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // The sink opens its own non-blocking descriptor for the pipe, so the flags of fds[1] stay as
  // they were.
  ConsoleSink sink(out, false);
  const std::string pad(300, 'x');
  const Field fields[] = {{"message", Formatted{pad}}};
  const Record r{Level::Info, "logs", fields, std::chrono::system_clock::now()};
  constexpr int RECORDS = 2000;  // about 600 KB, ten times what the pipe holds
  // Runs on another thread so that a blocked writer shows up as a timeout instead of hanging the
  // test.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < RECORDS; ++i) sink.on_record(r);
  });
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Drain, so that a blocked writer (the fault) is released before the test ends.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  char buf[65536];
  const auto read_all = [&] {
    // Ends when the pipe is empty, because the non-blocking read then returns -1.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  };
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) read_all();
  // Checked only after the loop above: returning while the writer is still blocked would hang in
  // the destructor of the future, which waits for the task.
  ASSERT_TRUE(finished) << "a writer blocked on the full pipe";
  read_all();
  // Taken before the extra record, which now fits and adds nothing to the count.
  const std::uint64_t dropped = sink.dropped();
  EXPECT_GT(dropped, 0u);
  // A line cut short by the full pipe is completed first, then come the notice and this record.
  sink.on_record(r);  // room again: the count comes first
  read_all();

  std::size_t whole = 0;
  std::string notice;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    // Matching the whole padding catches lines that were cut or spliced together; whatever fails
    // the match must be the notice.
    if (line.ends_with(" INFO logs: " + pad)) {
      ++whole;
    } else {
      EXPECT_TRUE(notice.empty()) << "one notice, once room came back";
      notice = line;
    }
  }
  // Leftover text without a line break would leave `at` short of the end.
  EXPECT_EQ(at, text.size()) << "the output ends with a whole line";
  // The flood of 2000 and the one later record: each was either written whole or counted as
  // dropped.
  EXPECT_EQ(whole + dropped, RECORDS + 1u);
  EXPECT_TRUE(notice.ends_with(fmt::format("WARN logs: {} console lines dropped: output full", dropped))) << notice;
  std::fclose(out);
  ::close(fds[0]);
}

TEST(Concurrency, ManyWritersLoseNothingUnderTheCap) {
  clear();
  auto ring = std::make_shared<RingLayer>();
  add_sink(ring);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads with 400 records each make 1600, below the ring's 2000, so a missing line
      // means a lost write and not an eviction.
      for (int i = 0; i < 400; ++i) TLOG_INFO("w", field("t", t), field("i", i));
    });
  }
  for (auto& th : threads) th.join();
  remove_sink(ring.get());
  EXPECT_EQ(snapshot().size(), 1600u);
  clear();
}

TEST(LogLimit, FirstEventThenOneRecordPerIntervalWithTheCount) {
  LogLimit limit(std::chrono::seconds(5));
  const LogLimit::Clock::time_point t0{};
  using std::chrono::seconds;
  struct Step {
    seconds at;
    std::optional<std::uint64_t> record;
  };
  // 101 and 104 fall within five seconds of the record at 100 and are held back. At 105 exactly
  // five seconds have passed, so a record is due and stands for three events: 101, 104 and itself.
  // The count then starts afresh, which gives 1 at 200.
  for (const Step step : {Step{seconds(100), 1}, Step{seconds(101), std::nullopt}, Step{seconds(104), std::nullopt},
                          Step{seconds(105), 3}, Step{seconds(200), 1}}) {
    EXPECT_EQ(limit.admit(t0 + step.at), step.record) << step.at.count();
  }
}

}  // namespace
}  // namespace tavrin::logs
