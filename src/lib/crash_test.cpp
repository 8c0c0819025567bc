// Crashes run in child processes: the crash hook, the crash log and the standard-error report
// are process-wide, and one kind of crash ends its process.

#include "lib/crash_reports.h"
#include "lib/panic_hook.h"
#include "runtime/thread_name.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavrin::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes every event it is given as one JSON line {"name","payload"} to a file.
class FileAppHandle final : public commands::AppHandle {
 public:
  explicit FileAppHandle(fs::path path) : path_(std::move(path)) {}
  // The stream is opened and closed for each event, so the line has left the process before a
  // child ends through _exit or abort, neither of which flushes C++ streams.
  bool emit(std::string_view name, const json& payload) noexcept override {
    std::ofstream(path_, std::ios::app) << json{{"name", name}, {"payload", payload}}.dump() << "\n";
    return true;
  }

 private:
  fs::path path_;
};

// A file that does not exist gives no lines, which is how the tests see that nothing was recorded.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each match, so overlapping ones count as well: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class CrashTest : public ::testing::Test {
 protected:
  // status is the raw value from waitpid, to be taken apart with WIFEXITED and WIFSIGNALED; 0
  // means a normal exit with code 0.
  struct Outcome {
    int status;
    std::vector<std::string> crashes;
    std::vector<std::string> events;
    std::string stderr_text;
  };

  // Runs `body` in a child with standard error in a file. `setup` says whether the crash log
  // and the application handle are set first, as the setup step does.
  Outcome run_child(int installs, bool setup, const std::function<void()>& body) {
    // The child gets its own copy of the hook, CRASH_FILE and APP_HANDLE, so what it sets never
    // reaches the parent or the next test.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // Installed before the log and the handle are set, so a passing test also shows that the
      // hook looks them up when a panic happens.
      for (int i = 0; i < installs; ++i) install_panic_hook();
      if (setup) {
        CRASH_FILE.set(dir_ / "crashes.jsonl");
        APP_HANDLE.set(std::make_shared<FileAppHandle>(dir_ / "events.jsonl"));
      }
      // If the body returns, _exit ends the child at once. It must not go on as a second test
      // runner or run the destructors it inherited, the temporary folder's among them.
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid, when the child can write no more. Standard error is truncated for
    // each child but the two logs are not, so a test with several children must clear or take them
    // in between.
    return {status, lines_of(dir_ / "crashes.jsonl"), lines_of(dir_ / "events.jsonl"), text_of(dir_ / "stderr")};
  }

  tavrin::testing::TempDir temp_;
  fs::path dir_ = temp_.path();
};

// A failed ASSERT here leaves only this helper, and the calling test carries on.
void check_record(const json& record, std::string_view thread, std::string_view message_end) {
  ASSERT_TRUE(record.is_object());
  // The five keys are backtrace, message, thread, ts and version.
  EXPECT_EQ(record.size(), 5u);
  EXPECT_EQ(record["thread"], thread);
  // A literal, so it has to change together with the version that the records carry.
  EXPECT_EQ(record["version"], "0.5.16");
  const std::string message = record["message"];
  EXPECT_TRUE(message.starts_with("panicked at src/lib/crash_test.cpp:") || message.starts_with("panicked at src/lib/"))
      << message;
  // Callers pass an ending such as ":\nonce", which also checks that the text starts on a new line
  // after the location.
  EXPECT_TRUE(message.ends_with(message_end)) << message;
  EXPECT_TRUE(record["backtrace"].is_string());
  EXPECT_FALSE(record["backtrace"].get<std::string>().empty());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The window of 600000 ms, ten minutes, leaves room for a slow run yet rejects a time given in
  // seconds, which would be about a thousand times too small.
  EXPECT_GT(record["ts"].get<std::int64_t>(), now_ms - 600000);
  EXPECT_LE(record["ts"].get<std::int64_t>(), now_ms);
}

TEST_F(CrashTest, PanicOnTheAudioThreadGivesOneRecordOneEventOneReport) {
  const Outcome out = run_child(1, true, [] {
    std::thread([] {
      runtime::set_current_thread_name("audio");
      try {
        throw std::runtime_error("handler fault");
      } catch (...) {
        // Reporting returns to its caller, so the thread ends normally, the join succeeds and the
        // child exits with 0.
        report_panic(current_exception_text());
      }
    }).join();
  });
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.crashes.size(), 1u);
  const json record = json::parse(out.crashes[0]);
  check_record(record, "audio", ":\nhandler fault");
  // Keys in byte order, compact.
  EXPECT_TRUE(out.crashes[0].starts_with("{\"backtrace\":")) << out.crashes[0];
  EXPECT_NE(out.crashes[0].find("\",\"message\":\""), std::string::npos);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(json::parse(out.events[0]), (json{{"name", "error://panic"}, {"payload", record}}));
  EXPECT_EQ(count(out.stderr_text, "thread 'audio' panicked at src/lib/crash_test.cpp:"), 1u) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("\nhandler fault\n"), std::string::npos);
}

TEST_F(CrashTest, ExceptionEscapingAnUnnamedThreadIsRecordedBeforeTheProcessAborts) {
  const Outcome out = run_child(1, true, [] {
    // An exception that leaves a thread's function calls std::terminate, so the join never returns
    // and the child dies of SIGABRT.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(out.status));
  EXPECT_EQ(WTERMSIG(out.status), SIGABRT);
  ASSERT_EQ(out.crashes.size(), 1u);
  check_record(json::parse(out.crashes[0]), "<unnamed>", ":\nescaped");
  EXPECT_EQ(out.events.size(), 1u);
  EXPECT_EQ(count(out.stderr_text, "thread '<unnamed>' panicked at "), 1u) << out.stderr_text;
}

TEST_F(CrashTest, HookInstalledThreeTimesStillRecordsOnce) {
  const Outcome out = run_child(3, true, [] { report_panic("once"); });
  EXPECT_EQ(out.crashes.size(), 1u);
  EXPECT_EQ(out.events.size(), 1u);
  check_record(json::parse(out.crashes.at(0)), "main", ":\nonce");
  EXPECT_EQ(count(out.stderr_text, "panicked at"), 1u) << out.stderr_text;
}

TEST_F(CrashTest, AHookBelowThatThrowsLeavesTheNextPanicRecordedToo) {
  const Outcome out = run_child(0, true, [] {
    // Set before install_panic_hook, so that the failing hook lies beneath it; that is why
    // run_child is told to install none.
    set_panic_hook([](const Panic&) { throw std::runtime_error("a foreign hook fails"); });
    install_panic_hook();
    report_panic("first");
    report_panic("second");
  });
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.crashes.size(), 2u);
  check_record(json::parse(out.crashes[1]), "main", ":\nsecond");
}

TEST_F(CrashTest, ReassertedAfterAForeignTerminateHandlerTheCrashIsStillRecordedOnce) {
  // A library loaded later may install its own terminate handler; re-asserting, as each first
  // load of a plugin library does, takes the route back and adds no second record.
  for (const int installs : {0, 1}) {
    // Both rounds use the same folder, and the first round's records would otherwise be counted in
    // the second.
    for (const char* file : {"crashes.jsonl", "events.jsonl"}) fs::remove(dir_ / file);
    const Outcome out = run_child(installs, true, [] {
      for (int i = 0; i < 3; ++i) reassert_panic_hook();
      // Plays the foreign handler: had it kept the route, the child would exit with 7 instead of
      // dying from a signal.
      std::set_terminate([] { std::_Exit(7); });
      reassert_panic_hook();
      std::thread([] { throw std::runtime_error("escaped"); }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(out.status)) << installs;
    EXPECT_EQ(WTERMSIG(out.status), SIGABRT);
    ASSERT_EQ(out.crashes.size(), 1u) << installs;
    check_record(json::parse(out.crashes[0]), "<unnamed>", ":\nescaped");
    EXPECT_EQ(out.events.size(), 1u);
    EXPECT_EQ(count(out.stderr_text, "panicked at "), 1u) << out.stderr_text;
  }
}

TEST_F(CrashTest, PanicBeforeSetupOnlyReachesStandardError) {
  const Outcome out = run_child(1, false, [] { report_panic("early"); });
  EXPECT_FALSE(fs::exists(dir_ / "crashes.jsonl"));
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(count(out.stderr_text, "thread 'main' panicked at "), 1u) << out.stderr_text;
}

TEST_F(CrashTest, ExplicitPanicExitsWith101) {
  // Unlike report_panic, panic does not return, so the 101 is its own exit code and the _exit(0)
  // in run_child is not reached.
  const Outcome out = run_child(1, true, [] { panic("spawn audio thread"); });
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 101);
  ASSERT_EQ(out.crashes.size(), 1u);
  check_record(json::parse(out.crashes[0]), "main", ":\nspawn audio thread");
}

TEST_F(CrashTest, TakeKeepsParsableLinesInOrderAndRemovesTheLog) {
  const fs::path log = dir_ / "crashes.jsonl";
  // Six lines: a record, an empty one, a blank one, text that is not JSON, an array ending in
  // \r\n, and a record without a newline. The first, fifth and sixth survive.
  std::ofstream(log, std::ios::binary) << "{\"message\":\"a\"}\n\n   \t\nnot json\r\n[1,2]\r\n{\"message\":\"b\"}";
  EXPECT_EQ(take_crash_reports(log), json::parse(R"([{"message":"a"},[1,2],{"message":"b"}])"));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(take_crash_reports(log), json::array());
  EXPECT_TRUE(fs::is_empty(dir_)) << "no temporary file left behind";
}

TEST_F(CrashTest, LogThatIsNotUtf8IsLeftUntouched) {
  const fs::path log = dir_ / "crashes.jsonl";
  // The byte 0xff cannot occur in UTF-8, so the whole log is refused, not just this line.
  const std::string bytes = "{\"message\":\"\xff\"}\n";
  std::ofstream(log, std::ios::binary) << bytes;
  EXPECT_EQ(take_crash_reports(log), json::array());
  // The second call would find nothing to rename if the first had left the log under its temporary
  // name; together with the count below this shows it was put back.
  EXPECT_EQ(take_crash_reports(log), json::array());
  EXPECT_EQ(text_of(log), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CrashTest, TakeWithoutACrashLogAnswersAnEmptyArray) {
  EXPECT_EQ(take_crash_reports(), json::array());  // unset in this process
  EXPECT_EQ(take_crash_reports(dir_ / "missing.jsonl"), json::array());
}

TEST_F(CrashTest, PanicsAfterATakeStartANewLog) {
  const Outcome first = run_child(1, true, [] { report_panic("one"); });
  ASSERT_EQ(first.crashes.size(), 1u);
  // Removes the first child's record; without this the second child's log would hold two lines.
  const json taken = take_crash_reports(dir_ / "crashes.jsonl");
  ASSERT_EQ(taken.size(), 1u);
  const Outcome second = run_child(1, true, [] { report_panic("two"); });
  ASSERT_EQ(second.crashes.size(), 1u);
  check_record(json::parse(second.crashes[0]), "main", ":\ntwo");
}

}  // namespace
}  // namespace tavrin::lib
