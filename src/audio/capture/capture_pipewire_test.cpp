// Capture streams against the private PipeWire session: tones played by pw-play and paplay
// come back through our streams at 48 kHz stereo.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "audio/capture/capture.h"
#include "audio/pw_enum/pw_enum.h"
#include "tests/support/counting_scope.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/sample_collector.h"

namespace tavrin::audio::capture::linux_os {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::SampleCollector;

constexpr std::size_t WINDOW = 2 * 9600;  // 200 ms of stereo

class CaptureOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::PipewireSession::from_env();
    ASSERT_TRUE(s) << "run inside tests/support/pipewire-session";
    session_ = std::move(*s);
  }

  // A player of a 20 s tone file at `frequency` Hz; stopped by the test (by pid).
  ChildProcess play(std::vector<std::string> command, double frequency) {
    const std::string file = testing::temp_path(fmt::format("tone-{}.wav", frequency));
    EXPECT_TRUE(testing::write_tone_wav(file, frequency, 20.0));
    command.push_back(file);
    ChildProcess child(command, testing::temp_path("player.log"));
    EXPECT_TRUE(child.started());
    return child;
  }

  // Waits until the newest 200 ms carry `frequency` on both channels, well above `other`.
  static ::testing::AssertionResult tone_arrives(const SampleCollector& got, double frequency, double other) {
    const bool arrived = testing::wait_until(
        [&] {
          const auto window = got.latest(WINDOW);
          if (window.size() < WINDOW) return false;
          for (std::size_t ch = 0; ch < 2; ++ch) {
            const double level = testing::tone_amplitude(window, 2, ch, frequency);
            if (level < 0.1 || testing::tone_amplitude(window, 2, ch, other) > level / 10) return false;
          }
          return true;
        },
        15s);
    if (arrived) return ::testing::AssertionSuccess();
    const auto window = got.latest(WINDOW);
    return ::testing::AssertionFailure() << "after " << got.calls() << " blocks, " << got.filled()
                                         << " samples: level " << testing::tone_amplitude(window, 2, 0, frequency)
                                         << " at " << frequency << " Hz, rms " << testing::rms(window);
  }

  static SampleCallback collect_into(SampleCollector& got) {
    return [&got](std::span<const float> block) { got.push(block); };
  }

  std::optional<testing::PipewireSession> session_;
};

TEST_F(CaptureOnServer, SinkMonitorCarriesTheToneAsStereoWhateverTheSinkChannels) {
  for (const std::size_t channels : {2U, 1U, 6U}) {
    SCOPED_TRACE(channels);
    const std::string sink = testing::unique_name(fmt::format("monitor{}", channels));
    ASSERT_TRUE(session_->create_node(sink, channels));
    auto player = play({"pw-play", "--target", sink}, 1000);
    SampleCollector got(48000 * 2 * 30);
    auto capture = Capture::start_sink_monitor(sink, collect_into(got));
    ASSERT_TRUE(capture) << capture.error().display();
    EXPECT_TRUE(tone_arrives(got, 1000, 2000));
    EXPECT_EQ(got.odd_blocks(), 0U);
  }
}

// A source is captured by its node name, by each capture in turn as from a device: one that
// starts after others have stopped gets the tone too. The source is a player announced as an
// Audio/Source node (play_tone_source), timed by the server's clock; PipeWire's test tone source
// would now and then run out of buffers as its consumers come and go, and stay silent.
TEST_F(CaptureOnServer, SourceIsCapturedByNodeName) {
  const std::string source = testing::unique_name("source");
  const auto player = session_->play_tone_source(source, 440);
  ASSERT_TRUE(player);
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    SampleCollector got(48000 * 2 * 30);
    auto capture = Capture::start_source(source, collect_into(got));
    ASSERT_TRUE(capture) << capture.error().display();
    EXPECT_TRUE(tone_arrives(got, 440, 1000));
    EXPECT_EQ(got.odd_blocks(), 0U);
  }
}

TEST_F(CaptureOnServer, SystemAudioIsTheDefaultSinksMonitor) {
  ASSERT_TRUE(session_->create_node(testing::unique_name("system")));
  auto player = play({"pw-play"}, 1500);
  SampleCollector got(48000 * 2 * 30);
  auto capture = spawn(std::nullopt, true, collect_into(got));
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_TRUE(tone_arrives(got, 1500, 1000));
}

TEST_F(CaptureOnServer, ApplicationStreamsAreFoundByBinaryApplicationNameOrNodeName) {
  const std::string sink = testing::unique_name("apps");
  ASSERT_TRUE(session_->create_node(sink));
  // paplay runs as the program "pacat" and names itself "paplay"; pw-play gives only a node name.
  auto paplay = play({"paplay", fmt::format("--device={}", sink)}, 700);
  auto pw_play = play({"pw-play", "--target", sink}, 1300);
  struct Case {
    const char* bundle_id;
    double tone, other;
  };
  for (const Case& c : {Case{"pacat", 700, 1300}, Case{"paplay", 700, 1300}, Case{"pw-play", 1300, 700}}) {
    SCOPED_TRACE(c.bundle_id);
    SampleCollector got(48000 * 2 * 30);
    std::optional<Capture> capture;
    std::string failure;
    // The player's stream appears once it has connected.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto started = Capture::start_app(c.bundle_id, collect_into(got));
          if (!started) failure = started.error().display();
          if (started) capture.emplace(std::move(*started));
          return capture.has_value();
        },
        10s))
        << failure;
    EXPECT_TRUE(tone_arrives(got, c.tone, c.other));
  }
}

TEST_F(CaptureOnServer, FirstAnnouncedOfSeveralMatchingStreamsIsCaptured) {
  const std::string sink = testing::unique_name("first");
  ASSERT_TRUE(session_->create_node(sink));
  const auto streams_named = [](std::string_view name) {
    auto streams = pw_enum::app_streams();
    return streams ? std::count_if(streams->begin(), streams->end(),
                                   [&](const auto& s) { return s.node_name == std::optional<std::string>(name); })
                   : 0;
  };
  const auto before = streams_named("pw-play");
  auto first = play({"pw-play", "--target", sink}, 700);
  ASSERT_TRUE(testing::wait_until([&] { return streams_named("pw-play") > before; }, 10s));
  auto second = play({"pw-play", "--target", sink}, 1300);
  ASSERT_TRUE(testing::wait_until([&] { return streams_named("pw-play") > before + 1; }, 10s));
  if (before > 0) GTEST_SKIP() << "another pw-play stream was announced first";

  SampleCollector got(48000 * 2 * 30);
  auto capture = Capture::start_app("pw-play", collect_into(got));
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_TRUE(tone_arrives(got, 700, 1300));
}

TEST_F(CaptureOnServer, UnknownApplicationFailsWithItsQuotedName) {
  auto capture = Capture::start_app("no such \"app\"", [](std::span<const float>) {});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), error::AppError::stream(R"(no audio stream found for "no such \"app\"")"));
  EXPECT_EQ(capture.error().display(), R"(audio stream error: no audio stream found for "no such \"app\"")");
}

// The whole capture thread, from its first callback on, allocates nothing of ours: only the
// process event runs there until the stream is stopped.
TEST_F(CaptureOnServer, CaptureThreadAllocatesNothingWhileStreaming) {
  const std::string sink = testing::unique_name("rt");
  ASSERT_TRUE(session_->create_node(sink));
  auto player = play({"pw-play", "--target", sink}, 1000);
  std::atomic<std::size_t> calls{0};
  std::atomic<std::uint64_t> cpp_allocations{0}, locks_in_callback{0};
  auto capture = Capture::start_sink_monitor(sink, [&](std::span<const float>) {
    if (calls.fetch_add(1) == 0) testing::count_this_thread(true);
    const auto counts = testing::this_thread_counts();
    cpp_allocations.store(counts.cpp_allocations);
    locks_in_callback.store(counts.locks + counts.try_locks);
  });
  ASSERT_TRUE(capture);
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 50; }, 15s));
  EXPECT_EQ(cpp_allocations.load(), 0U);
  EXPECT_EQ(locks_in_callback.load(), 0U);
}

}  // namespace
}  // namespace tavrin::audio::capture::linux_os
