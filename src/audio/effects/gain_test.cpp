/*
 * Checks how the gain processor follows its cell: a change is ramped over one block and then held
 * exactly, a new instance starts at its setting, -60 dB gives true zero, and samples past the
 * first stereo block stay as they were.
 */
#include "audio/effects/gain.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin::audio::effects::gain {
namespace {

GainControl control_at(float db) {
  GainControl control;
  control.store_number("gainDb", db);
  return control;
}

std::vector<float> ones() { return std::vector<float>(STEREO_BLOCK_SAMPLES, 1.0f); }

TEST(GainEffect, ChangeRampsLinearlyAcrossOneBlockAndLandsExactly) {
  const GainControl control = control_at(0.0f);
  GainEffect effect(control);
  // Stored after the effect was built on a copy of this control: copies share the cells, so the
  // effect sees the change.
  control.store_number("gainDb", -6.0f);
  const float target = control.cells().gain.load();
  ASSERT_NEAR(target, 0.501187f, 1e-6f);

  auto block = ones();
  effect.process(block);
  // The first frame is already one step along: 1 + (0.501187 - 1) / 1024, about 0.999513.
  EXPECT_NEAR(block[0], 1.0f + (target - 1.0f) / 1024.0f, 1e-7f);
  EXPECT_EQ(block[0], block[1]);
  for (std::size_t i = 1; i < BLOCK_FRAMES; ++i) EXPECT_LT(block[2 * i], block[2 * i - 2]);
  // Repeated addition drifts by a few float steps over the block.
  EXPECT_NEAR(block[2 * 1023], target, 1e-4f);
  // Frame 511 has taken 512 of the 1024 steps, half the way: about 0.750594.
  EXPECT_NEAR(block[2 * 511], 1.0f + (target - 1.0f) * 512.0f / 1024.0f, 1e-4f);

  auto next = ones();
  effect.process(next);
  for (const float s : next) ASSERT_EQ(s, target);
  EXPECT_EQ(effect.current(), target);
}

TEST(GainEffect, UnityIsBitExactAndAFreshInstanceDoesNotRamp) {
  std::vector<float> block(STEREO_BLOCK_SAMPLES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i) * 0.37f) * 0.9f;
  const auto original = block;
  GainEffect unity(control_at(0.0f));
  unity.process(block);
  EXPECT_EQ(block, original);

  GainEffect attenuated(control_at(-12.0f));
  attenuated.process(block);
  const float g = 0.25118864f;  // -12 dB
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(block[i], original[i] * g);
}

TEST(GainEffect, SixtyDecibelsDownSilences) {
  GainEffect effect(control_at(-60.0f));
  auto block = ones();
  effect.process(block);
  for (const float s : block) ASSERT_EQ(s, 0.0f);
}

TEST(GainEffect, OnlyTheFirstStereoBlockIsTouched) {
  GainEffect effect(control_at(-60.0f));
  // Three blocks long, so that index 2048 exists and shows where processing stops.
  std::vector<float> block(3 * STEREO_BLOCK_SAMPLES, 1.0f);
  effect.process(block);
  EXPECT_EQ(block[STEREO_BLOCK_SAMPLES - 1], 0.0f);
  EXPECT_EQ(block[STEREO_BLOCK_SAMPLES], 1.0f);
}

}  // namespace
}  // namespace tavrin::audio::effects::gain
