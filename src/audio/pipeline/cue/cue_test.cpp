#include "audio/pipeline/cue/cue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tavrin::audio::pipeline::cue {
namespace {

// Amplitude of `frequency` in mono samples at 48000 Hz (one Goertzel bin over the whole span).
double tone_level(std::span<const float> x, double frequency) {
  const double w = 2.0 * std::numbers::pi * frequency / CUE_RATE;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (const float v : x) {
    const double s0 = static_cast<double>(v) + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2.0 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(x.size());
}

// The span from the first to the last sample above -40 dBFS.
std::span<const float> sounding(const std::vector<float>& x) {
  auto loud = [](float v) { return std::abs(v) > 0.01F; };
  const auto first = std::ranges::find_if(x, loud);
  const auto last = std::ranges::find_if(x.rbegin(), x.rend(), loud).base();
  return first < last ? std::span<const float>(first, last) : std::span<const float>();
}

// The beeps are 150 ms sines near half scale, 880 Hz unmuted and 440 Hz muted, recorded at
// 44100 Hz; the longer cues are two-note chimes.
TEST(DecodeCue, BeepsComeOutAsTheirToneAt48000Hz) {
  struct Case {
    bool muted;
    double frequency, other;
  };
  for (const Case& c : {Case{false, 880, 440}, Case{true, 440, 880}}) {
    const auto mono = decode_cue(cue_sound(c.muted, true));
    ASSERT_TRUE(mono) << mono.error().display();
    const auto sound = sounding(*mono);
    EXPECT_NEAR(static_cast<double>(sound.size()) / CUE_RATE, 0.150, 0.005) << c.muted;
    const auto middle = sound.subspan(sound.size() / 4, sound.size() / 2);
    EXPECT_NEAR(tone_level(middle, c.frequency), 0.5, 0.03) << c.muted;
    EXPECT_LT(tone_level(middle, c.other), 0.02) << c.muted;
    // Resampled from 44100 Hz in whole 1024-frame chunks, zeros included: longer than the sound.
    EXPECT_GE(mono->size(), sound.size());
  }
}

TEST(DecodeCue, LongerCuesDecodeToTheirFullLength) {
  for (const bool muted : {false, true}) {
    const auto mono = decode_cue(cue_sound(muted, false));
    ASSERT_TRUE(mono) << mono.error().display();
    // Their notes fade out; what the stream holds is the whole clip, with the encoder's and the
    // resampler's padding (under 60 ms together).
    const double seconds = static_cast<double>(mono->size()) / CUE_RATE;
    const double clip = muted ? 0.65 : 0.80;
    EXPECT_GE(seconds, clip) << muted;
    EXPECT_LT(seconds, clip + 0.06) << muted;
  }
}

TEST(DecodeCue, BytesThatAreNoMp3FailTheProbe) {
  const std::vector<std::uint8_t> noise(4096, 0x5A);
  for (const auto& bytes : {std::span<const std::uint8_t>(noise), std::span<const std::uint8_t>()}) {
    const auto mono = decode_cue(bytes);
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error().kind(), error::AppError::Kind::Stream);
    EXPECT_TRUE(mono.error().display().starts_with("audio stream error: probe cue: ")) << mono.error().display();
  }
}

TEST(CueFill, ScalesEachSampleOntoBothChannelsThenPlaysSilence) {
  CueFill fill{{0.5F, -1.0F, 0.25F}, 0.5F};
  std::vector<float> out(4, 9.0F);
  EXPECT_EQ(fill(out), 4U);
  EXPECT_EQ(out, (std::vector<float>{0.25F, 0.25F, -0.5F, -0.5F}));
  EXPECT_EQ(fill(out), 4U);
  EXPECT_EQ(out, (std::vector<float>{0.125F, 0.125F, 0.0F, 0.0F}));
  EXPECT_EQ(fill(out), 4U);
  EXPECT_EQ(out, (std::vector<float>(4, 0.0F)));
  EXPECT_EQ(fill.position, 6U);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::cue
