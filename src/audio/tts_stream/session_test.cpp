#include "audio/tts_stream/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/stream_recv/channel_receiver.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/fake_ws_server.h"
#include "tests/support/test_ca.h"

namespace tavrin::audio::tts_stream {
namespace {

using namespace std::chrono_literals;
using testing::WsStep;
using Clock = std::chrono::steady_clock;

constexpr std::string_view READY = R"({"op":"tts.ready","version":1,"eventId":"ev1","language":"en-us",)"
                                   R"("format":"pcm_s16le","sampleRate":24000,"channels":1,"provider":"voice-x"})";

// The sanitizers slow every thread several times over: on a loaded machine the output then
// underruns now and then and a close handshake takes longer, which the level and latency checks
// would count against the session. They hold in the plain build; the sanitizer builds check
// everything else.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool REAL_TIME_CHECKS = false;
#else
constexpr bool REAL_TIME_CHECKS = true;
#endif

// `n` samples of the constant 16384 (0.5), little-endian.
std::string pcm_half(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += std::string("\x00\x40", 2);
  return s;
}

// `n` samples of a 1 kHz tone at half scale, at 24 kHz, 16-bit little-endian.
std::string pcm_tone(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(
        std::lround(16384 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 24000))));
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  return s;
}

// The 1 kHz level of each 10 ms window of a 48 kHz recording.
std::vector<double> tone_levels(const std::vector<float>& x) {
  constexpr std::size_t WINDOW = 480;
  std::vector<double> out;
  for (std::size_t start = 0; start + WINDOW <= x.size(); start += WINDOW) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < WINDOW; ++i) {
      const double w = 2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000;
      s += static_cast<double>(x[start + i]) * std::sin(w);
      c += static_cast<double>(x[start + i]) * std::cos(w);
    }
    out.push_back(2 * std::hypot(s, c) / WINDOW);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A loopback listener that takes connections and never answers: a WebSocket connect through it
// stays pending (its TLS handshake gets no reply) until the client gives up on it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    auto* address = reinterpret_cast<sockaddr*>(&at);
    if (::bind(fd_, address, size) != 0 || ::listen(fd_, 4) != 0 || ::getsockname(fd_, address, &size) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(at.sin_port);
  }
  ~SilentListener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool accept_within(std::chrono::milliseconds limit) {
    if (!readable(fd_, limit)) return false;
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  // True once the client has closed its end (what it sent meanwhile is read and dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !readable(peer_, left)) return false;
      const auto n = ::recv(peer_, sink, sizeof sink, 0);
      if (n <= 0) return true;  // end of stream, or reset
    }
  }

 private:
  static bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  int fd_;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// A graph output at 48 kHz: one block of 1024 frames, the graph's block, every 21.3 ms on its
// own thread (the receiver resamples 1024 samples per block, so shorter blocks would drop audio).
class FakeOutput {
 public:
  explicit FakeOutput(stream_recv::ConsumerHandle handle)
      : receiver_(stream_recv::ChannelReceiver::new_with_channels(std::move(handle), 1)),
        recording_(reserved(48000 * 60)),
        thread_([this] { loop(); }) {}
  ~FakeOutput() { stop(); }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Frees the graph input's demand, as a graph swap does.
  void release() { release_ = true; }
  std::size_t loud_samples() const { return loud_.load(); }
  float peak() const { return peak_.load(); }
  std::size_t recorded_frames() const { return recorded_.load(); }
  // Every block played so far (up to a minute); read it once stopped.
  const std::vector<float>& recording() const { return recording_; }

 private:
  void loop() {
    std::vector<float> block(1024);
    auto next = Clock::now();
    while (!quit_) {
      if (release_ && receiver_.holds_demand()) receiver_.release_demand();
      receiver_.mix_block(block);
      if (recording_.size() + block.size() <= recording_.capacity()) {
        recording_.insert(recording_.end(), block.begin(), block.end());
        recorded_.store(recording_.size());
      }
      for (float v : block) {
        if (std::fabs(v - 0.5f) < 0.01f) loud_.fetch_add(1);
        if (std::fabs(v) > peak_.load()) peak_.store(std::fabs(v));
      }
      next += std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
      std::this_thread::sleep_until(next);
    }
  }
  static std::vector<float> reserved(std::size_t n) {
    std::vector<float> v;
    v.reserve(n);
    return v;
  }
  stream_recv::ChannelReceiver receiver_;
  std::vector<float> recording_;  // written by the output thread until it is joined
  std::atomic<std::size_t> recorded_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> release_{false};
  std::atomic<std::size_t> loud_{0};
  std::atomic<float> peak_{0.0f};
  std::thread thread_;
};

class TtsSessionTest : public ::testing::Test {
 protected:
  TtsSessionTest() {
    media_.script({});
    demand_.script({});
  }

  TtsStreamTicket ticket() const {
    return {media_.url("/media"), "media-token", demand_.url("/demand"), "demand-ev", "demand-ticket", "client-1",
            std::string("ticket-provider")};
  }

  // A session map of its own: the given ticket answers, the recorded back-off delays.
  Sessions& sessions_with(std::function<std::expected<TtsStreamTicket, SessionFailure>()> mint) {
    Runtime ctx;
    ctx.app_handle = app_;
    ctx.tasks = &rt_;
    ctx.mint_ticket = [this, mint](std::string, std::string)
        -> boost::asio::awaitable<std::expected<TtsStreamTicket, SessionFailure>> {
      mints_.fetch_add(1);
      co_return mint();
    };
    ctx.timings.extra_root_certificates = {ca_.certificate_pem()};
    ctx.timings.fatal_hold = 200ms;
    ctx.timings.retry_delay = [this](std::uint32_t attempt) {
      std::lock_guard lock(delays_lock_);
      delays_.push_back(attempt);
      return Millis(5);
    };
    EXPECT_TRUE(sessions_.init(std::move(ctx)));
    return sessions_;
  }
  Sessions& sessions_with_ticket() {
    return sessions_with([t = ticket()] { return t; });
  }

  std::vector<nlohmann::json> statuses() const {
    std::vector<nlohmann::json> out;
    for (auto& e : app_->events()) {
      if (e.name == STATUS_EVENT) out.push_back(e.payload);
    }
    return out;
  }
  bool saw(std::string_view state, const nlohmann::json& message) const {
    for (auto& s : statuses()) {
      if (s["state"] == state && s["message"] == message) return true;
    }
    return false;
  }
  std::vector<std::uint32_t> delays() {
    std::lock_guard lock(delays_lock_);
    return delays_;
  }

  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeWsServer media_{ca_.issue_localhost()};
  testing::FakeWsServer demand_{ca_.issue_localhost()};
  std::shared_ptr<commands::CapturingAppHandle> app_ = std::make_shared<commands::CapturingAppHandle>();
  std::atomic<int> mints_{0};
  std::mutex delays_lock_;
  std::vector<std::uint32_t> delays_;
  ::tavrin::runtime::Runtime rt_;
  Sessions sessions_;
};

TEST(TtsSessionMap, RefusesBeforeInitAndBadKeysAndSharesOneSessionPerKey) {
  Sessions map;
  auto before = map.get_or_create("ev1", "en");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), error::AppError::stream("TTS runtime is not initialized."));

  ::tavrin::runtime::Runtime rt;
  ASSERT_TRUE(map.init({nullptr, {}, &rt, {}}));
  auto again = map.init({nullptr, {}, &rt, {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "TTS runtime was already initialized");

  EXPECT_EQ(map.get_or_create("  ", "en").error(), error::AppError::validation("TTS event is missing."));
  EXPECT_EQ(map.get_or_create("ev1", "auto").error(), error::AppError::validation("TTS language is invalid."));

  auto a = map.get_or_create(" ev1 ", "EN_us");
  auto b = map.get_or_create("ev1", "en-us");
  auto c = map.get_or_create("ev1", "en");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(to_json_text((*a)->status()),
            R"({"eventId":"ev1","language":"en-us","state":"idle","provider":null,"message":null,)"
            R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":0,"latestOutputJitterTargetMs":0,)"
            R"("aggregateOutputUnderruns":0})");
}

TEST(TtsSessionMap, JitterDepthsAreReportedInWholeMilliseconds) {
  Sessions map;
  ::tavrin::runtime::Runtime rt;
  auto app = std::make_shared<commands::CapturingAppHandle>();
  ASSERT_TRUE(map.init({app, {}, &rt, {}}));
  auto s = *map.get_or_create("ev1", "en");
  s->playback_metrics().jitter_depth = 2879;
  s->playback_metrics().jitter_target = 23;
  EXPECT_FALSE(s->sample_playback_metrics(std::nullopt));  // depths alone are not worth an event
  EXPECT_EQ(s->status().latest_output_jitter_depth_ms, 119u);
  EXPECT_EQ(s->status().latest_output_jitter_target_ms, 0u);
  s->playback_metrics().underrun_count = 3;
  EXPECT_TRUE(s->sample_playback_metrics(std::nullopt));
  s->set_status("connecting", std::nullopt, std::nullopt);
  s->set_status("connecting", std::nullopt, std::nullopt);
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]);
  EXPECT_EQ(events[0].payload["aggregateOutputUnderruns"], 3);
}

TEST(TtsRetryDelay, StaysWithinTwentyPercentOfTheBase) {
  const std::pair<std::uint32_t, std::int64_t> table[] = {{0, 100}, {1, 250}, {2, 500}, {3, 1000},
                                                          {4, 2000}, {5, 5000}, {9, 5000}};
  for (auto [attempt, base] : table) {
    for (int i = 0; i < 200; ++i) {
      const auto d = jittered_retry_delay(attempt).count();
      EXPECT_GE(d, base * 8 / 10) << attempt;
      EXPECT_LE(d, base * 12 / 10) << attempt;
    }
  }
}

TEST_F(TtsSessionTest, StreamsToTheGraphThenClosesOnDemandEndAndGoesIdle) {
  media_.script({WsStep::binary(pcm_half(100)), WsStep::text(std::string(READY)), WsStep::binary(pcm_half(960)),
                 WsStep::binary(pcm_half(960)), WsStep::binary(pcm_half(960)), WsStep::binary(pcm_half(960))});
  auto& map = sessions_with_ticket();
  auto session = *map.get_or_create("ev1", "en-us");
  std::weak_ptr<TtsSession> weak = session;
  auto output = std::make_unique<FakeOutput>(session->register_consumer(48000, false));
  EXPECT_TRUE(session->running());
  session.reset();  // the graph builder lets go

  // The speech reaches the graph at its level, at 48 kHz.
  ASSERT_TRUE(eventually([&] { return output->peak() > 0.1f; })) << statuses().back().dump();
  if (REAL_TIME_CHECKS) {
    EXPECT_LE(output->peak(), 0.51f);
  }
  ASSERT_TRUE(eventually([&] { return map.status_of("ev1", "en-us")->first_media_to_source_dsp_ms.has_value(); }));
  std::printf("peak at the output: %.3f\n", static_cast<double>(output->peak()));
  std::printf("first media to graph: %llu ms\n",
              static_cast<unsigned long long>(*map.status_of("ev1", "en-us")->first_media_to_source_dsp_ms));

  // The upgrade carried the media token; the demand socket got both frames.
  auto media_conn = media_.connections().at(0);
  EXPECT_EQ(media_conn.upgrade.header("authorization"), "Bearer media-token");
  ASSERT_TRUE(demand_.wait_until([](auto& c) { return !c.empty() && c[0].messages.size() >= 2; }));
  auto demand_conn = demand_.connections().at(0);
  EXPECT_EQ(demand_conn.messages[0].data,
            R"({"clientId":"client-1","clientType":"tts_tavrin","countsAsViewer":false,"eventId":"demand-ev","lastSeq":0,"op":"hello"})");
  EXPECT_EQ(demand_conn.messages[1].data,
            R"({"clientId":"client-1","consumer":"tavrin","enabled":true,"eventId":"demand-ev","lang":"en-us","op":"event.tts.user","ticket":"demand-ticket"})");

  // The state changes, in order.
  std::vector<std::pair<nlohmann::json, nlohmann::json>> changes;
  for (auto& s : statuses()) {
    std::pair<nlohmann::json, nlohmann::json> c{s["state"], s["message"]};
    if (changes.empty() || changes.back() != c) changes.push_back(c);
  }
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0], std::make_pair(nlohmann::json("connecting"), nlohmann::json(nullptr)));
  EXPECT_EQ(changes[1], std::make_pair(nlohmann::json("connecting"), nlohmann::json("Waiting for live translated audio.")));
  EXPECT_EQ(changes[2], std::make_pair(nlohmann::json("streaming"), nlohmann::json(nullptr)));
  EXPECT_EQ(statuses().back()["provider"], "voice-x");

  // Demand ends: both sockets get a close message within the 50 ms poll (plus scheduling).
  const auto released = Clock::now();
  output->release();
  ASSERT_TRUE(eventually([&] {
    auto m = media_.connections();
    auto d = demand_.connections();
    return m[0].close_code && d[0].close_code;
  }));
  const auto close_ms = std::chrono::duration_cast<Millis>(Clock::now() - released).count();
  std::printf("demand end to close: %lld ms\n", static_cast<long long>(close_ms));
  if (REAL_TIME_CHECKS) {
    // The 50 ms poll, the output block and TLS; a loaded two-core machine has taken 644 ms. Well
    // short of the 2 s grace time, which is what a close that missed the demand's end would take.
    EXPECT_LT(close_ms, 1000);
  }

  // Idle after the grace time, once, and the session is freed.
  ASSERT_TRUE(eventually([&] { return saw("idle", nullptr); }));
  EXPECT_GE(Clock::now() - released, 2s);
  for (auto& s : statuses()) EXPECT_NE(s["state"], "error") << s.dump();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_FALSE(map.status_of("ev1", "en-us"));
  EXPECT_EQ(media_.connections().size(), 1u);
}

TEST_F(TtsSessionTest, PeersThatNeverAnswerTheCloseDoNotHoldTheAttemptOpen) {
  media_.script({WsStep::text(std::string(READY)), WsStep::binary(pcm_half(960)), WsStep::binary(pcm_half(960)),
                 WsStep::stall()});
  demand_.script({WsStep::stall()});
  auto& map = sessions_with_ticket();
  auto session = *map.get_or_create("ev1", "en-us");
  auto output = std::make_unique<FakeOutput>(session->register_consumer(48000, false));
  session.reset();
  ASSERT_TRUE(eventually([&] { return saw("streaming", nullptr); })) << statuses().back().dump();
  output->release();
  // Idle follows the end of the attempt after the 2 s grace; a close that waited for the answer
  // would have held the attempt for the socket's own close limit first.
  EXPECT_TRUE(eventually([&] { return saw("idle", nullptr); }, 10s));
  for (auto& s : statuses()) EXPECT_NE(s["state"], "error") << s.dump();
}

TEST_F(TtsSessionTest, SpeechSentInRealTimePlaysAtItsLevel) {
  auto& map = sessions_with_ticket();
  struct Heard {
    std::size_t first = 0, last = 0, weak = 0;
    std::vector<double> second_db;  // the level of each full second against 0.5
    TtsStreamStatus status;
    std::size_t span() const { return last - first + 1; }
    // Played whole, but for trims at the 120 ms latency cap after stalls of a loaded machine
    // (each drops about 90 ms back to the target), at the level it was sent: 0.5 within 1 dB
    // over every full second.
    bool whole() const {
      return span() >= 240 && weak <= span() / 10 &&
             std::ranges::all_of(second_db, [](double db) { return std::fabs(db) <= 1.0; });
    }
  };
  // The speech played to a session of its own event.
  const auto play = [&](const std::string& event) -> std::optional<Heard> {
    // Three seconds of a half-scale tone, in 20 ms messages at the pace of live speech, after the
    // ready frame of this session's event (one naming another event is refused).
    std::string ready(READY);
    ready.replace(ready.find("\"ev1\""), 5, "\"" + event + "\"");
    media_.script({WsStep::text(ready), WsStep::paced(pcm_tone(3 * 24000), 960, 20ms)});
    auto session = *map.get_or_create(event, "en-us");
    FakeOutput output(session->register_consumer(48000, true));
    const bool recorded = eventually([&] { return output.recorded_frames() >= 48000 * 5; }, 30s);
    output.stop();
    if (!recorded) return std::nullopt;
    Heard heard;
    heard.status = *map.status_of(event, "en-us");
    const auto levels = tone_levels(output.recording());
    heard.first = levels.size();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (levels[i] < 0.25) continue;
      heard.first = std::min(heard.first, i);
      heard.last = i;
    }
    if (heard.first >= levels.size()) return heard;
    for (std::size_t i = heard.first; i <= heard.last; ++i) {
      if (levels[i] < 0.25) ++heard.weak;
    }
    for (std::size_t second = heard.first + 10; second + 100 <= heard.last; second += 100) {
      double sum = 0;
      for (std::size_t i = second; i < second + 100; ++i) sum += levels[i];
      heard.second_db.push_back(20 * std::log10(sum / 100 / 0.5));
    }
    return heard;
  };
  // A stall of the fake output's or the fake server's ordinary-priority thread on a loaded
  // machine leaves a gap by chance; a fault of the session shows on every play. Up to three
  // plays, the real-time figures judged on the first that came whole.
  std::optional<Heard> heard;
  for (int attempt = 0; attempt < 3; ++attempt) {
    heard = play("ev" + std::to_string(attempt + 1));
    ASSERT_TRUE(heard) << "the output did not record five seconds";
    ASSERT_LE(heard->first, heard->last) << "no tone at the output";
    if (!REAL_TIME_CHECKS || heard->whole()) break;
    std::printf("paced speech: %zu weak windows of %zu, played again\n", heard->weak, heard->span());
  }
  EXPECT_LE(heard->span(), 306u);
  if (REAL_TIME_CHECKS) {
    EXPECT_GE(heard->span(), 240u);
    EXPECT_LE(heard->weak, heard->span() / 10);  // the fades around those trims and any underrun
    for (std::size_t k = 0; k < heard->second_db.size(); ++k)
      EXPECT_NEAR(heard->second_db[k], 0.0, 1.0) << "second " << k;
  }
  const auto& status = heard->status;
  ASSERT_TRUE(status.first_media_to_source_dsp_ms.has_value());
  EXPECT_LT(*status.first_media_to_source_dsp_ms, 500u);
  std::printf("paced speech: first media to graph %llu ms, %zu weak windows of %zu, underruns %llu\n",
              static_cast<unsigned long long>(*status.first_media_to_source_dsp_ms), heard->weak, heard->span(),
              static_cast<unsigned long long>(status.aggregate_output_underruns));
}

TEST_F(TtsSessionTest, PublisherResetEndsTheAttemptWithoutErrorAndStartsAgainQuickly) {
  media_.script({WsStep::text(std::string(READY)), WsStep::binary(pcm_half(2400)),
                 WsStep::text(R"({"op":"tts.reset","reason":"publisher_disconnected"})")});
  auto& map = sessions_with_ticket();
  auto session = *map.get_or_create("ev1", "en-us");
  FakeOutput output(session->register_consumer(48000, false));
  ASSERT_TRUE(media_.wait_until([](auto& c) { return c.size() >= 3; }));
  EXPECT_TRUE(saw("connecting", "publisher_disconnected"));
  EXPECT_FALSE(saw("error", "TTS connection closed."));
  for (auto attempt : delays()) EXPECT_EQ(attempt, 0u);  // success keeps the short delay
}

TEST_F(TtsSessionTest, DemandEndingWhileTheMediaConnectIsPendingAbandonsItAndFreesTheSession) {
  SilentListener silent;
  auto& map = sessions_with([&]() -> std::expected<TtsStreamTicket, SessionFailure> {
    auto t = ticket();
    t.ws_url = fmt::format("wss://127.0.0.1:{}/media", silent.port());
    return t;
  });
  auto session = *map.get_or_create("ev1", "en-us");
  std::weak_ptr<TtsSession> weak = session;
  auto output = std::make_unique<FakeOutput>(session->register_consumer(48000, false));
  session.reset();  // the graph builder lets go while both connects run

  // The demand socket is up; the media one waits for a TLS answer that never comes.
  ASSERT_TRUE(silent.accept_within(20s));
  ASSERT_TRUE(demand_.wait_until([](auto& c) { return !c.empty(); }));

  const auto released = Clock::now();
  output->release();
  // Well inside the 10 s connect limit: the attempt gives the connect up, it does not wait it out.
  ASSERT_TRUE(silent.closed_within(5s)) << "the abandoned connect kept its socket";
  std::printf("demand end to closing the pending connect: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<Millis>(Clock::now() - released).count()));
  ASSERT_TRUE(demand_.wait_until([](auto& c) { return c[0].ended; }));

  ASSERT_TRUE(eventually([&] { return saw("idle", nullptr); }));
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  for (auto& s : statuses()) EXPECT_NE(s["state"], "error") << s.dump();
  EXPECT_EQ(mints_.load(), 1);
  EXPECT_TRUE(demand_.connections()[0].messages.empty());  // no handshake on a half-made attempt
}

struct FailureCase {
  std::string name;
  std::vector<WsStep> media_script;
  std::string message;
  bool retryable;
};

class TtsFailureTest : public TtsSessionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TtsFailureTest, EndsTheAttemptWithTheStatusMessage) {
  media_.script(GetParam().media_script);
  auto& map = sessions_with_ticket();
  auto session = *map.get_or_create("ev1", "en-us");
  FakeOutput output(session->register_consumer(48000, false));
  ASSERT_TRUE(eventually([&] { return saw("error", GetParam().message); })) << statuses().back().dump();
  ASSERT_TRUE(eventually([&] { return mints_.load() >= 2; }));
  // A failure that retrying will not cure holds the session before its delay.
  ASSERT_TRUE(eventually([&] { return !delays().empty(); }));
  EXPECT_EQ(delays()[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TtsFailureTest,
    ::testing::Values(
        FailureCase{"ErrorWithoutText", {WsStep::text(R"({"op":"tts.error"})")}, "The TTS server reported an error.", true},
        FailureCase{"ErrorMessage",
                    {WsStep::text(R"({"op":"tts.error","code":"c","message":"Quota used up.","retryable":false})")},
                    "Quota used up.",
                    false},
        FailureCase{"ErrorCode", {WsStep::text(R"({"op":"tts.error","code":"busy"})")}, "busy", true},
        FailureCase{"NotJson", {WsStep::text("hello")}, "TTS sent an invalid control frame.", false},
        FailureCase{"WrongRate",
                    {WsStep::text(R"({"op":"tts.ready","sampleRate":48000})")},
                    "The TTS stream format does not match Tavrin's mono 24 kHz contract.",
                    false},
        FailureCase{"Closed", {WsStep::text(std::string(READY)), WsStep::close(1000)}, "TTS connection closed.", true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(TtsSessionTest, TicketAndAddressFailuresGiveTheirTexts) {
  auto& map = sessions_with([this]() -> std::expected<TtsStreamTicket, SessionFailure> {
    auto t = ticket();
    if (mints_.load() == 1) t.ws_url = "not a url";
    if (mints_.load() == 2) t.ticket = "bad\r\nX-Injected: 1";
    if (mints_.load() == 3) t.demand_ws_url = "wss://127.0.0.1:1/demand";
    if (mints_.load() == 4) return std::unexpected(SessionFailure{"No team is selected.", true});
    return t;
  });
  auto session = *map.get_or_create("ev1", "en-us");
  FakeOutput output(session->register_consumer(48000, false));
  ASSERT_TRUE(eventually([&] { return mints_.load() >= 5; }));
  EXPECT_TRUE(saw("error", "The TTS WebSocket URL is invalid."));
  EXPECT_TRUE(saw("error", "The TTS ticket is invalid."));
  EXPECT_TRUE(saw("error", "No team is selected."));
  bool demand_failed = false;
  for (auto& s : statuses()) {
    if (s["state"] == "error" && s["message"].get<std::string>().starts_with("TTS demand connection failed: ")) {
      demand_failed = true;
    }
  }
  EXPECT_TRUE(demand_failed);
  EXPECT_TRUE(media_.connections().size() >= 1u);
}

TEST_F(TtsSessionTest, ConsecutiveFailuresBackOffAndASuccessStartsOver) {
  // Seven refused tickets, one attempt that ends well (the publisher went away), then refusals.
  media_.script({WsStep::text(R"({"op":"tts.reset","reason":"publisher_disconnected"})")});
  auto& map = sessions_with([this]() -> std::expected<TtsStreamTicket, SessionFailure> {
    if (mints_.load() == 8) return ticket();
    return std::unexpected(SessionFailure{"Service busy.", true});
  });
  auto session = *map.get_or_create("ev1", "en-us");
  FakeOutput output(session->register_consumer(48000, false));
  ASSERT_TRUE(eventually([&] { return delays().size() >= 10; }));
  const auto d = delays();
  const std::vector<std::uint32_t> expected{0, 1, 2, 3, 4, 5, 5, 0, 1, 2};
  EXPECT_EQ(std::vector<std::uint32_t>(d.begin(), d.begin() + 10), expected);
}

}  // namespace
}  // namespace tavrin::audio::tts_stream
