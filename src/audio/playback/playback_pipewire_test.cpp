// Playback streams against the private PipeWire session, heard back through the sink's monitor.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "audio/capture/capture.h"
#include "audio/playback/playback.h"
#include "audio/pw_enum/pw_enum.h"
#include "tests/support/counting_scope.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/sample_collector.h"

namespace tavrin::audio::playback {
namespace {

using namespace std::chrono_literals;
using capture::linux_os::Capture;
using testing::SampleCollector;

constexpr std::size_t WINDOW = 2 * 9600;  // 200 ms of stereo

// A continuous stereo sine; state owned by the playback thread once moved into the stream.
struct SineFill {
  double frequency;
  double amplitude;
  std::atomic<std::size_t>* calls;
  std::uint64_t frame = 0;
  std::size_t operator()(std::span<float> out) {
    calls->fetch_add(1);
    const std::size_t frames = out.size() / 2;
    for (std::size_t f = 0; f < frames; ++f, ++frame) {
      const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                             static_cast<double>(frame) / 48000.0));
      out[2 * f] = v;
      out[2 * f + 1] = v;
    }
    return frames * 2;
  }
};

class PlaybackOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::PipewireSession::from_env();
    ASSERT_TRUE(s) << "run inside tests/support/pipewire-session";
    session_ = std::move(*s);
  }

  // Listens to the monitor of `sink`.
  static std::optional<Capture> listen(const std::string& sink, SampleCollector& got) {
    auto capture = Capture::start_sink_monitor(sink, [&got](std::span<const float> b) { got.push(b); });
    if (!capture) return std::nullopt;
    return std::move(*capture);
  }

  std::optional<testing::PipewireSession> session_;
};

TEST_F(PlaybackOnServer, GeneratedSineComesBackFromTheSinkMonitor) {
  const std::string sink = testing::unique_name("play");
  ASSERT_TRUE(session_->create_node(sink));
  SampleCollector got(48000 * 2 * 30);
  auto monitor = listen(sink, got);
  ASSERT_TRUE(monitor);
  std::atomic<std::size_t> calls{0};
  auto playback = Playback::start(sink, SineFill{1000, 0.5, &calls});
  ASSERT_TRUE(playback) << playback.error().display();

  const bool heard = testing::wait_until(
      [&] {
        const auto window = got.latest(WINDOW);
        if (window.size() < WINDOW) return false;
        for (std::size_t ch = 0; ch < 2; ++ch) {
          const double level = testing::tone_amplitude(window, 2, ch, 1000);
          if (std::abs(level - 0.5) > 0.05 || testing::tone_amplitude(window, 2, ch, 1100) > 0.05) return false;
        }
        return true;
      },
      15s);
  EXPECT_TRUE(heard) << "fill calls " << calls.load() << ", level "
                     << testing::tone_amplitude(got.latest(WINDOW), 2, 0, 1000);
}

TEST_F(PlaybackOnServer, FillThatWritesNothingPlaysSilence) {
  const std::string sink = testing::unique_name("silent");
  ASSERT_TRUE(session_->create_node(sink));
  SampleCollector got(48000 * 2 * 30);
  auto monitor = listen(sink, got);
  ASSERT_TRUE(monitor);
  std::atomic<std::size_t> calls{0};
  auto playback = Playback::start(sink, [&calls](std::span<float>) -> std::size_t {
    calls.fetch_add(1);
    return 0;
  });
  ASSERT_TRUE(playback);
  // The stream is asked for buffers while the monitor goes on delivering.
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 20 && got.filled() >= WINDOW * 2; }, 15s));
  EXPECT_EQ(testing::rms(got.latest(WINDOW)), 0.0);
}

// The whole playback thread, from its first fill on, allocates nothing of ours and takes no lock.
TEST_F(PlaybackOnServer, PlaybackThreadAllocatesNothingWhileStreaming) {
  const std::string sink = testing::unique_name("rt");
  ASSERT_TRUE(session_->create_node(sink));
  std::atomic<std::size_t> calls{0};
  std::atomic<std::uint64_t> cpp_allocations{0}, locks{0};
  SineFill sine{1000, 0.5, &calls};
  auto playback = Playback::start(sink, [&, sine](std::span<float> out) mutable {
    if (calls.load() == 0) testing::count_this_thread(true);
    const std::size_t written = sine(out);
    const auto counts = testing::this_thread_counts();
    cpp_allocations.store(counts.cpp_allocations);
    locks.store(counts.locks + counts.try_locks);
    return written;
  });
  ASSERT_TRUE(playback);
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 20; }, 15s));
  EXPECT_EQ(cpp_allocations.load(), 0U);
  EXPECT_EQ(locks.load(), 0U);
}

// A playback that follows a capture is processed in the capture's cycle, once per cycle, and
// plays on by itself once the capture goes; a follower that goes first leaves the capture
// running. A leader that has gone leads nothing.
TEST_F(PlaybackOnServer, AFollowerPlaysInItsCapturesCycleAndOnItsOwnOnceTheCaptureGoes) {
  const std::string source = testing::unique_name("lead");
  const std::string sink = testing::unique_name("follow");
  ASSERT_TRUE(session_->create_node(source));
  ASSERT_TRUE(session_->create_node(sink));
  auto tone_heard = [](const SampleCollector& got) {
    const auto window = got.latest(WINDOW);
    return window.size() == WINDOW && std::abs(testing::tone_amplitude(window, 2, 0, 1000) - 0.5) < 0.05;
  };
  for (const bool leader_goes_first : {true, false}) {
    SCOPED_TRACE(leader_goes_first ? "leader goes first" : "follower goes first");
    SampleCollector got(48000 * 2 * 60);
    auto monitor = listen(sink, got);
    ASSERT_TRUE(monitor);
    std::atomic<std::size_t> cycles{0};
    std::optional<Capture> leader(
        *Capture::start_sink_monitor(source, [&cycles](std::span<const float>) { cycles.fetch_add(1); }));
    ASSERT_TRUE(testing::wait_until([&] { return cycles.load() >= 5; }, 15s));
    std::atomic<std::size_t> calls{0};
    StreamSetup setup;
    setup.leader = leader->stream_ref();
    std::optional<Playback> follower(*Playback::start(sink, SineFill{1000, 0.5, &calls}, std::move(setup)));
    EXPECT_TRUE(follower->following());
    ASSERT_TRUE(testing::wait_until([&] { return tone_heard(got); }, 15s));
    // Both are counted on the data loop, one after the other in each cycle.
    const std::size_t cycles_from = cycles.load();
    const std::size_t calls_from = calls.load();
    ASSERT_TRUE(testing::wait_until([&] { return cycles.load() >= cycles_from + 40; }, 15s));
    const auto cycles_seen = static_cast<long>(cycles.load() - cycles_from);
    const auto calls_seen = static_cast<long>(calls.load() - calls_from);
    EXPECT_LE(std::abs(calls_seen - cycles_seen), 3) << calls_seen << " fills in " << cycles_seen << " cycles";

    if (leader_goes_first) {
      const pw::StreamRef gone = leader->stream_ref();
      leader.reset();
      EXPECT_FALSE(follower->following());
      const std::size_t after = calls.load();
      const std::size_t heard_from = got.filled();
      ASSERT_TRUE(
          testing::wait_until([&] { return calls.load() >= after + 40 && got.filled() >= heard_from + WINDOW; }, 15s));
      EXPECT_TRUE(tone_heard(got));
      EXPECT_FALSE(follower->fault().has_value());
      std::atomic<std::size_t> late_calls{0};
      StreamSetup stale;
      stale.leader = gone;
      auto late = Playback::start(sink, SineFill{500, 0.1, &late_calls}, std::move(stale));
      ASSERT_TRUE(late);
      EXPECT_FALSE(late->following());
      ASSERT_TRUE(testing::wait_until([&] { return late_calls.load() >= 20; }, 15s));
    } else {
      follower.reset();
      const std::size_t after = cycles.load();
      ASSERT_TRUE(testing::wait_until([&] { return cycles.load() >= after + 20; }, 15s));
    }
  }
}

// Removes the sink named `name` from the server, as unplugging a device would.
bool destroy_sink(const std::string& name) {
  const auto sinks = pw_enum::nodes_by_class("Audio/Sink");
  if (!sinks) return false;
  for (const auto& node : *sinks) {
    if (node.name != name) continue;
    const auto status = testing::run_to_end({"pw-cli", "destroy", std::to_string(node.id)}, 20s);
    return status && *status == 0;
  }
  return false;
}

// A stream aimed at a device that is not there plays nowhere (the session manager would have
// moved it to the default sink) and says why.
TEST_F(PlaybackOnServer, AnUnknownDeviceEndsTheStreamWithADeviceError) {
  const std::string absent = testing::unique_name("absent");
  std::atomic<std::size_t> calls{0};
  auto playback = Playback::start(absent, SineFill{1000, 0.5, &calls});
  ASSERT_TRUE(playback);
  ASSERT_TRUE(testing::wait_until([&] { return playback->fault().has_value(); }, 15s));
  EXPECT_EQ(playback->fault()->display(), "audio device error: device \"" + absent + "\" is not available");
  EXPECT_EQ(calls.load(), 0U);
}

// A capture of one sink's monitor ends when that sink goes, instead of carrying on with whatever
// the session manager would have moved it to.
TEST_F(PlaybackOnServer, ACaptureWhoseSinkVanishesEnds) {
  const std::string sink = testing::unique_name("vanish");
  ASSERT_TRUE(session_->create_node(sink));
  std::atomic<std::size_t> blocks{0};
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto capture = Capture::start_sink_monitor(sink, [&blocks](std::span<const float>) { blocks.fetch_add(1); },
                                             {{"tavrin-capture.test", "Tavrin test capture"}, {nullptr, failed}});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(testing::wait_until([&] { return blocks.load() >= 5; }, 15s));
  EXPECT_FALSE(failed->load());
  ASSERT_TRUE(destroy_sink(sink));
  ASSERT_TRUE(testing::wait_until([&] { return failed->load(); }, 15s));
  const std::size_t after = blocks.load();
  EXPECT_FALSE(testing::wait_until([&] { return blocks.load() > after; }, 1s)) << "still capturing";
}

// The server lists each stream under its node, its description and the application's name.
TEST_F(PlaybackOnServer, AStreamIsListedUnderItsNodeAndTheApplication) {
  const std::string sink = testing::unique_name("named");
  ASSERT_TRUE(session_->create_node(sink));
  std::atomic<std::size_t> calls{0};
  const std::string node = pw::node_name_for("tavrin-speaker", "out 1/" + sink);
  EXPECT_EQ(node, "tavrin-speaker.out_1_" + sink);
  auto playback = Playback::start(sink, SineFill{1000, 0.5, &calls}, {{node, "Tavrin speaker out 1"}, {}});
  ASSERT_TRUE(playback);
  std::optional<pw_enum::PwNode> listed;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto streams = pw_enum::nodes_by_class(pw_enum::APP_STREAM_CLASS);
        if (!streams) return false;
        for (const auto& s : *streams) {
          if (s.name == node) listed = s;
        }
        return listed.has_value();
      },
      15s));
  EXPECT_EQ(listed->description, "Tavrin speaker out 1");
  const auto apps = pw_enum::app_streams();
  ASSERT_TRUE(apps);
  const auto ours = std::ranges::find_if(*apps, [&](const auto& a) { return a.node_name == node; });
  ASSERT_NE(ours, apps->end());
  EXPECT_EQ(ours->app_name, "Tavrin");
}

}  // namespace
}  // namespace tavrin::audio::playback
