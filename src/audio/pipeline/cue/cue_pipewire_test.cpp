// Cues played on a null sink of the private PipeWire session, heard back from its monitor.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "audio/capture/capture.h"
#include "audio/pipeline/cue/cue.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/sample_collector.h"

namespace tavrin::audio::pipeline::cue {
namespace {

using namespace std::chrono_literals;
using capture::linux_os::Capture;

struct Heard {
  std::size_t sounding_frames = 0;  // from the first to the last frame above -40 dBFS
  double peak = 0.0;                // over the middle half of that span
  std::chrono::milliseconds blocked{0};
};

class CueOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::PipewireSession::from_env();
    ASSERT_TRUE(s) << "run inside tests/support/pipewire-session";
    session_ = std::move(*s);
  }

  // Plays a cue on a fresh sink while its monitor is captured.
  std::optional<Heard> play_and_listen(bool muted, float gain) {
    const std::string sink = testing::unique_name("cue");
    if (!session_->create_node(sink)) return std::nullopt;
    testing::SampleCollector got(48000 * 2 * 30);
    auto monitor = Capture::start_sink_monitor(sink, [&got](std::span<const float> b) { got.push(b); });
    if (!monitor) return std::nullopt;
    // The monitor is delivering before the cue starts.
    if (!testing::wait_until([&] { return got.filled() >= 2 * 4800; }, 15s)) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    if (auto played = play(sink, muted, true, gain); !played) return std::nullopt;
    Heard heard;
    heard.blocked = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A further 200 ms of the monitor, so that the cue's end is in.
    const std::size_t until = got.filled() + 2 * 9600;
    if (!testing::wait_until([&] { return got.filled() >= until; }, 15s)) return std::nullopt;
    const auto all = got.latest(got.filled());
    std::size_t first = all.size(), last = 0;
    for (std::size_t i = 0; i < all.size(); i += 2) {
      if (std::abs(all[i]) <= 0.01F) continue;
      first = std::min(first, i);
      last = i + 2;
    }
    if (first < last) {
      heard.sounding_frames = (last - first) / 2;
      const std::size_t quarter = (last - first) / 4 / 2 * 2;
      for (const float v : all.subspan(first + quarter, 2 * quarter)) heard.peak = std::max(heard.peak, std::abs(static_cast<double>(v)));
    }
    return heard;
  }

  std::optional<testing::PipewireSession> session_;
};

// The beeps are 150 ms sines.
TEST_F(CueOnServer, BeepPlaysForItsLengthAtTheClampedGain) {
  struct Case {
    bool muted;
    float gain;
    double gain_heard;
  };
  for (const Case& c : {Case{false, 0.5F, 0.5}, Case{true, 2.5F, 1.0}}) {
    const auto clip = decode_cue(cue_sound(c.muted, true));
    ASSERT_TRUE(clip);
    const double clip_peak = std::abs(static_cast<double>(*std::ranges::max_element(*clip, {}, [](float v) {
      return std::abs(v);
    })));
    // The monitor's capture thread runs at ordinary priority: on a loaded machine the server may
    // drop a cycle of what it hears, or the player's stream may miss one and leave a gap. Either
    // is chance; a cue cut short or drawn out is so on every play, so three plays are heard and
    // the length is judged on the first that came through whole.
    const double shortest = 0.150 - 0.010 - 1024.0 / 48000.0;
    const double longest = 0.150 + 0.010;
    std::optional<Heard> heard;
    double seconds = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      heard = play_and_listen(c.muted, c.gain);
      ASSERT_TRUE(heard) << c.muted;
      seconds = static_cast<double>(heard->sounding_frames) / 48000.0;
      if (seconds >= shortest && seconds <= longest) break;
      std::printf("cue heard for %.3f s, heard again\n", seconds);
    }
    EXPECT_GE(seconds, shortest) << c.muted;
    EXPECT_LE(seconds, longest) << c.muted;
    EXPECT_NEAR(heard->peak, clip_peak * c.gain_heard, 0.01) << c.muted;
    // The decoded clip is 150 ms of sound plus padding; the call waits 120 ms beyond it.
    EXPECT_GE(heard->blocked, 270ms) << c.muted;
  }
}

TEST_F(CueOnServer, NegativeGainPlaysSilence) {
  const auto heard = play_and_listen(false, -0.5F);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->sounding_frames, 0U);
}

// Not played on some other device, and not answered as played.
TEST_F(CueOnServer, AnUnknownDeviceIsAnError) {
  const std::string absent = testing::unique_name("no-such-device");
  const auto played = play(absent, false, true, 0.5F);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().display(), "audio device error: device \"" + absent + "\" is not available");
}

}  // namespace
}  // namespace tavrin::audio::pipeline::cue
