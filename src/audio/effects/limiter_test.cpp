#include "audio/effects/limiter.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace tavrin::audio::effects::limiter {
namespace {

struct Built {
  LimiterEffect effect;
  LimiterControl control;
  std::shared_ptr<streams::AtomicF32> gr;
};

Built make(float ceiling_db, float lookahead_ms, float release_ms, std::uint32_t rate = 48000) {
  graph::LimiterData record;
  record.ceiling_db = ceiling_db;
  record.lookahead_ms = lookahead_ms;
  record.release_ms = release_ms;
  auto made = LimiterEffect::create(record, rate);
  return {std::move(made.effect), std::move(made.control), std::move(made.gr)};
}

TEST(Limiter, LookaheadFramesFromMilliseconds) {
  struct Case {
    float ms;
    std::uint32_t rate;
    std::uint32_t frames;
  };
  for (const Case& c : {Case{5.0f, 48000, 240}, Case{0.0f, 48000, 4}, Case{0.05f, 48000, 4}, Case{-3.0f, 48000, 4},
                        Case{5.0f, 44100, 220}, Case{100.0f, 48000, 4800}, Case{5000.0f, 48000, 4800},
                        Case{1e30f, 48000, 4800}, Case{0.0f, 5000, 1}, Case{std::nanf(""), 48000, 4}}) {
    EXPECT_EQ(lookahead_frames(c.ms, c.rate), c.frames) << c.ms << " ms at " << c.rate;
  }
  EXPECT_EQ(make(0.0f, 1e9f, 50.0f).effect.lookahead(), 4800u) << "a huge look-ahead is built at 100 ms";
}

TEST(Limiter, AFrameAboveTheCeilingLeavesAtTheCeiling) {
  // Ceiling -1 dB, quiet input, one frame of 1.0: the gain drops when the frame arrives and the
  // frame itself leaves 240 frames later multiplied by exactly that gain.
  auto [effect, control, gr] = make(-1.0f, 5.0f, 50.0f);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.01f);
  block[2 * 100] = 1.0f;
  block[2 * 100 + 1] = -1.0f;
  effect.process(block, BLOCK_FRAMES);
  const float ceiling = 0.891251f;
  EXPECT_NEAR(block[2 * 340], ceiling, 1e-6f);
  EXPECT_NEAR(block[2 * 340 + 1], -ceiling, 1e-6f);
  EXPECT_LE(std::fabs(block[2 * 340]), control.cells().ceiling.load());
  EXPECT_NEAR(gr->load(), ceiling, 1e-6f);
  // Held while the peak is in the window: the quiet frames before it leave at 0.01 x 0.891251.
  EXPECT_EQ(block[2 * 99], 0.0f) << "the first 240 output frames are the empty delay line";
  EXPECT_NEAR(block[2 * 339], 0.01f * ceiling, 1e-7f);
  EXPECT_NEAR(block[2 * 260], 0.01f * ceiling, 1e-7f);
  // Then the release: one step of 50 ms after the peak has left.
  EXPECT_NEAR(block[2 * 341] / 0.01f, ceiling + (1.0f - ceiling) * (1.0f - std::exp(-1.0f / 2400.0f)), 1e-5f);
}

TEST(Limiter, BelowTheCeilingTheOutputIsTheInputDelayed) {
  auto [effect, control, gr] = make(0.0f, 2.0f, 10.0f);
  std::vector<float> input(4 * STEREO_BLOCK_SAMPLES);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.9f * std::sin(0.001f * static_cast<float>(i * i % 9973));
  std::vector<float> output = input;
  for (std::size_t b = 0; b < 4; ++b)
    effect.process(std::span<float>(output).subspan(b * STEREO_BLOCK_SAMPLES, STEREO_BLOCK_SAMPLES), BLOCK_FRAMES);
  for (std::size_t i = 0; i + 2 * 96 < input.size(); ++i) ASSERT_EQ(output[i + 2 * 96], input[i]) << i;
  EXPECT_EQ(gr->load(), 1.0f);
}

// The limiter as its ceiling promises it, scanned the slow way: the gain of output frame i
// knows every input frame from i - L to i.
std::vector<float> reference(const std::vector<float>& input, float ceiling, float release_ms, std::uint32_t lookahead) {
  const float c = std::exp(-1.0f / (release_ms * 0.001f * 48000.0f));
  std::vector<float> out(input.size());
  float gain = 1.0f;
  const std::size_t frames = input.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    float peak = 0.0f;
    for (std::size_t j = i >= lookahead ? i - lookahead : 0; j <= i; ++j)
      peak = std::max({peak, std::fabs(input[2 * j]), std::fabs(input[2 * j + 1])});
    float target = 1.0f;
    if (peak > ceiling) {
      target = ceiling / peak;
      while (target * peak > ceiling) target = std::nextafter(target, 0.0f);
    }
    gain = target < gain ? target : std::min(gain + (target - gain) * (1.0f - c), target);
    const std::size_t from = i >= lookahead ? i - lookahead : frames;
    out[2 * i] = from < frames ? input[2 * from] * gain : 0.0f;
    out[2 * i + 1] = from < frames ? input[2 * from + 1] * gain : 0.0f;
  }
  return out;
}

TEST(Limiter, NeverExceedsItsCeilingOnRandomSignals) {
  std::mt19937 rng(20251216);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int trial = 0; trial < 40; ++trial) {
    const float ceiling_db = -24.0f * unit(rng);
    const float lookahead_ms = trial % 5 == 0 ? 0.0f : 12.0f * unit(rng);
    const float release_ms = trial % 3 == 0 ? 0.1f : 0.1f + 300.0f * unit(rng);
    auto [effect, control, gr] = make(ceiling_db, lookahead_ms, release_ms);
    const float ceiling = control.cells().ceiling.load();
    // Noise with bursts up to 12 dB over full scale and single-frame spikes.
    std::vector<float> input(8 * STEREO_BLOCK_SAMPLES);
    float level = 0.1f;
    for (std::size_t f = 0; f < input.size() / 2; ++f) {
      if (f % 256 == 0) level = 4.0f * unit(rng) * unit(rng);
      const float spike = unit(rng) < 0.002f ? 4.0f : 1.0f;
      input[2 * f] = (2.0f * unit(rng) - 1.0f) * level * spike;
      input[2 * f + 1] = (2.0f * unit(rng) - 1.0f) * level;
    }
    std::vector<float> output = input;
    float lowest_gr = 1.0f;
    for (std::size_t b = 0; b < 8; ++b) {
      effect.process(std::span<float>(output).subspan(b * STEREO_BLOCK_SAMPLES, STEREO_BLOCK_SAMPLES), BLOCK_FRAMES);
      lowest_gr = std::min(lowest_gr, gr->load());
    }
    for (std::size_t i = 0; i < output.size(); ++i)
      ASSERT_LE(std::fabs(output[i]), ceiling) << "trial " << trial << " sample " << i;
    EXPECT_LT(lowest_gr, 1.0f) << trial;
    // Same output as scanning the whole window every frame.
    EXPECT_EQ(output, reference(input, ceiling, control.cells().release_ms.load(), effect.lookahead())) << trial;
  }
}

TEST(Limiter, CellsAreReadOncePerBlockAndTheReleaseFollowsItsCell) {
  auto [effect, control, gr] = make(-6.0f, 0.0f, 1000.0f);
  std::vector<float> loud(STEREO_BLOCK_SAMPLES, 1.0f);
  effect.process(loud, BLOCK_FRAMES);
  EXPECT_NEAR(gr->load(), 0.501187f, 1e-5f);
  control.store_number("ceilingDb", -20.0f);
  std::vector<float> again(STEREO_BLOCK_SAMPLES, 1.0f);
  effect.process(again, BLOCK_FRAMES);
  EXPECT_NEAR(again.back(), 0.1f, 1e-6f);
  // Quiet now: a 0.1 ms release recovers within the block, a 1000 ms one would not.
  control.store_number("releaseMs", 0.0f);
  std::vector<float> quiet(STEREO_BLOCK_SAMPLES, 0.05f);
  effect.process(quiet, BLOCK_FRAMES);
  EXPECT_NEAR(quiet.back(), 0.05f, 1e-6f);
}

}  // namespace
}  // namespace tavrin::audio::effects::limiter
