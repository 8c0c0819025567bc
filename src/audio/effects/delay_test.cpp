/*
 * Drives the delay at 48000 Hz, where 1 ms is 48 frames, and checks the three things its control
 * decides: the delay length, the level of the echoes and the glide after a change of time. Echo
 * levels are read from the left channel's response to a single impulse. Values outside the
 * control's limits are written straight to the cells, since storing by key would clamp them first.
 */
#include "audio/effects/delay.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin::audio::effects::delay {
namespace {

// Goes through the keyed store, so a time of 0 ms ends up as 1 ms in the cell and feedback is held
// to 0.95.
DelayControl control_for(float time_ms, float feedback, float mix) {
  DelayControl control;
  control.store_number("timeMs", time_ms);
  control.store_number("feedback", feedback);
  control.store_number("mix", mix);
  return control;
}

// The left output of an impulse at frame 0, over `blocks` blocks.
std::vector<float> impulse_response(DelayEffect& effect, std::size_t blocks) {
  std::vector<float> left;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
    // Only the first block carries the impulse; later ones are silent, so whatever they output
    // comes from the delay line.
    if (b == 0) block[0] = 1.0f;
    effect.process(block, BLOCK_FRAMES);
    for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) left.push_back(block[2 * f]);
  }
  return left;
}

TEST(Delay, TimesInFrames) {
  struct Case {
    float time_ms;
    float frames;
  };
  // 0 ms is raised to 1 ms, or 48 frames, and 5000 ms is cut to the two-second buffer, 96000
  // frames.
  for (const Case& c : {Case{0.0f, 48.0f}, Case{1.0f, 48.0f}, Case{100.0f, 4800.0f}, Case{5000.0f, 96000.0f}}) {
    auto control = control_for(c.time_ms, 0.0f, 1.0f);
    control.cells().time_ms.store(c.time_ms);  // as the record may hold it, below the cell's clamp
    auto effect = DelayEffect::from_state(control, 48000);
    EXPECT_EQ(effect.current_delay_frames(), c.frames) << c.time_ms;
  }
  // Compared exactly: the effect truncates the delay to whole frames, so a result just under 144
  // would play 3 ms as 143 frames.
  for (float ms = 1.0f; ms < 2000.0f; ms += 1.0f) {
    auto effect = DelayEffect::from_state(control_for(ms, 0.0f, 1.0f), 48000);
    ASSERT_EQ(effect.current_delay_frames(), 48.0f * ms) << "whole milliseconds are whole frames";
  }
  auto effect = DelayEffect::from_state(control_for(0.0f, 0.0f, 1.0f), 48000);
  const auto left = impulse_response(effect, 1);
  EXPECT_EQ(left[48], 1.0f);
  EXPECT_EQ(left[47], 0.0f);
}

// 10 ms is 480 frames, so echoes fall on multiples of 480. With feedback 0.5 and mix 0.25 they are
// 0.25, 0.125 and 0.0625, which floats hold exactly.
TEST(Delay, FeedbackRepeatsAndMixBlends) {
  auto control = control_for(10.0f, 0.5f, 0.25f);
  auto effect = DelayEffect::from_state(control, 48000);
  const auto left = impulse_response(effect, 2);
  EXPECT_EQ(left[0], 0.75f) << "dry x (1 - mix)";
  EXPECT_EQ(left[480], 0.25f) << "first echo x mix";
  EXPECT_EQ(left[960], 0.125f) << "second echo: feedback 0.5";
  EXPECT_EQ(left[1440], 0.0625f);

  // Feedback 2.0 stored raw is used as 0.95; mix -1 gives the dry input.
  control.cells().feedback.store(2.0f);
  // Each effect built below starts with an empty buffer, so no echo of the earlier run leaks in,
  // though all of them share these cells.
  control.cells().mix.store(1.0f);
  auto strong = DelayEffect::from_state(control, 48000);
  const auto echoes = impulse_response(strong, 2);
  EXPECT_EQ(echoes[480], 1.0f);
  EXPECT_NEAR(echoes[960], 0.95f, 1e-7f);
  control.cells().mix.store(-1.0f);
  auto dry = DelayEffect::from_state(control, 48000);
  const auto through = impulse_response(dry, 1);
  EXPECT_EQ(through[0], 1.0f);
  EXPECT_EQ(through[480], 0.0f);
}

TEST(Delay, ANewTimeGlidesWithATenMillisecondConstant) {
  auto control = control_for(100.0f, 0.0f, 1.0f);
  auto effect = DelayEffect::from_state(control, 48000);
  // The effect holds a copy of this control that shares its cells, so the new time reaches it at
  // the next block.
  control.store_number("timeMs", 500.0f);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
  effect.process(block, BLOCK_FRAMES);
  // The share of the way from 4800 to 24000 frames covered by one block.
  const float reached = (effect.current_delay_frames() - 4800.0f) / (24000.0f - 4800.0f);
  EXPECT_NEAR(reached, 1.0f - std::exp(-1024.0f / 480.0f), 1e-4f);
  EXPECT_NEAR(reached, 0.88f, 0.005f);
  // After eleven blocks in all, the remaining distance is 19200 x exp(-11 x 1024 / 480), far below
  // the tolerance.
  for (int b = 0; b < 10; ++b) effect.process(block, BLOCK_FRAMES);
  EXPECT_NEAR(effect.current_delay_frames(), 24000.0f, 0.01f);
}

}  // namespace
}  // namespace tavrin::audio::effects::delay
