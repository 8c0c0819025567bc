/*
 * Checks the mute effect's fades, its steady states and its start when built muted. Blocks of ones
 * are used because the output then equals the applied gain.
 */
#include "audio/effects/mute.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::audio::effects::mute {
namespace {

std::vector<float> ones() { return std::vector<float>(STEREO_BLOCK_SAMPLES, 1.0f); }

TEST(MuteEffect, MuteFadesOverOneBlockThenSilencesAndUnmuteFadesBackThenPassesUntouched) {
  const MuteControl control;
  MuteEffect effect(control);

  auto block = ones();
  effect.process(block);
  EXPECT_EQ(block, ones());

  // The effect was built from this control and sees later stores through it, so the flag can
  // change between blocks.
  control.cells().muted.store(true);
  block = ones();
  effect.process(block);
  for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
    // Frame 0 already gets 1023/1024 and frame 1023 reaches exactly 0. Steps of 1/1024 are exact
    // in float, which allows the equality test.
    const float expected = 1.0f - static_cast<float>(i + 1) / 1024.0f;
    ASSERT_EQ(block[2 * i], expected) << i;
    ASSERT_EQ(block[2 * i + 1], expected) << i;
  }
  for (int n = 0; n < 2; ++n) {
    block = ones();
    effect.process(block);
    for (const float s : block) ASSERT_EQ(s, 0.0f);
  }

  control.cells().muted.store(false);
  block = ones();
  effect.process(block);
  for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) ASSERT_EQ(block[2 * i], static_cast<float>(i + 1) / 1024.0f) << i;

  // Varied samples would reveal even a tiny gain error once the fade has ended.
  std::vector<float> music(STEREO_BLOCK_SAMPLES);
  for (std::size_t i = 0; i < music.size(); ++i) music[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
  block = music;
  effect.process(block);
  EXPECT_EQ(block, music);
}

TEST(MuteEffect, AnInstanceBuiltMutedIsSilentFromItsFirstBlock) {
  const MuteControl control;
  control.cells().muted.store(true);
  MuteEffect effect(control);
  EXPECT_EQ(effect.current(), 0.0f);
  auto block = ones();
  effect.process(block);
  for (const float s : block) ASSERT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace tavrin::audio::effects::mute
