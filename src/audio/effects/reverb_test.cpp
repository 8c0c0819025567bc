/*
 * Runs the reverb through whole stereo blocks and compares what comes out with the input, with a
 * second configuration or with the frame where an echo is due. Each processing test fills a
 * control, builds an effect from it for 48 kHz and passes a signal through run. The delay lines
 * carry over from block to block, so every run starts on a freshly built effect.
 */
#include "audio/effects/reverb.h"

#include "audio/effects/effect.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin::audio::effects::reverb {
namespace {

ReverbControl control_for(float room, float damping, float width, float mix) {
  ReverbControl control;
  control.store_number("roomSize", room);
  control.store_number("damping", damping);
  control.store_number("width", width);
  control.store_number("mix", mix);
  return control;
}

// Takes the signal by value, so the caller keeps the unprocessed input to compare with. Its length
// must be a multiple of STEREO_BLOCK_SAMPLES, because subspan may not reach past the end.
std::vector<float> run(ReverbEffect& effect, std::vector<float> signal) {
  for (std::size_t at = 0; at < signal.size(); at += STEREO_BLOCK_SAMPLES)
    effect.process(std::span<float>(signal).subspan(at, STEREO_BLOCK_SAMPLES), BLOCK_FRAMES);
  return signal;
}

TEST(Reverb, FilterLengthsScaleWithTheRate) {
  // The scaled lengths are cut, not rounded: 1116 * 48000 / 44100 = 1214.7 gives 1214.
  const std::vector<std::size_t> combs_48k{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760};
  const std::vector<std::size_t> allpasses_48k{605, 480, 371, 244};
  for (std::size_t k = 0; k < COMBS; ++k) {
    EXPECT_EQ(scaled_length(COMB_LENGTHS[k], 48000), combs_48k[k]);
    EXPECT_EQ(scaled_length(COMB_LENGTHS[k], 44100), COMB_LENGTHS[k]);
  }
  for (std::size_t k = 0; k < ALLPASSES; ++k) EXPECT_EQ(scaled_length(ALLPASS_LENGTHS[k], 48000), allpasses_48k[k]);
  // 1116 / 44100 would be cut to 0, and a delay line needs at least one slot.
  EXPECT_EQ(scaled_length(1116, 1), 1u);
}

TEST(Reverb, MixZeroIsTheIdentity) {
  auto effect = ReverbEffect::from_state(control_for(0.9f, 0.3f, 1.0f, 0.0f), 48000);
  const auto input = test::sine(440.0, 0.8, 4 * BLOCK_FRAMES, 2);
  EXPECT_EQ(run(effect, input), input);
}

TEST(Reverb, TheFirstEchoArrivesAfterTheShortestCombOfEachChannel) {
  auto effect = ReverbEffect::from_state(control_for(0.5f, 0.5f, 1.0f, 1.0f), 48000);
  // Four blocks are 4096 frames. The echo at frame 1214 falls in the second block of 1024, so it
  // also shows that the delay lines survive from one call to the next.
  std::vector<float> impulse(4 * STEREO_BLOCK_SAMPLES, 0.0f);
  impulse[0] = 1.0f;
  const auto out = run(effect, impulse);
  auto first_nonzero = [&](std::size_t channel) {
    for (std::size_t f = 0; f < out.size() / 2; ++f)
      if (out[2 * f + channel] != 0.0f) return f;
    // No echo at all gives a value past every frame index, which fails the checks below.
    return out.size();
  };
  EXPECT_EQ(first_nonzero(0), 1214u);
  // 1139 * 48000 / 44100 = 1239.7, so the right side follows at frame 1239, although the impulse
  // was on the left only: both chains are fed from the mono sum.
  EXPECT_EQ(first_nonzero(1), scaled_length(1116 + 23, 48000));
  // The input gain 0.015, through four all-passes that each pass it inverted, at wet1 = 1.
  EXPECT_NEAR(out[2 * 1214], 0.015f, 1e-9f);
}

TEST(Reverb, WidthOneKeepsEachChainOnItsOwnSide) {
  const auto input = test::sine(300.0, 0.5, 6 * BLOCK_FRAMES, 2, 48000.0, 0.0);
  auto wide = ReverbEffect::from_state(control_for(0.7f, 0.2f, 1.0f, 1.0f), 48000);
  auto narrow = ReverbEffect::from_state(control_for(0.7f, 0.2f, 0.0f, 1.0f), 48000);
  const auto w = run(wide, input);
  const auto n = run(narrow, input);
  // Two identical chains would satisfy the mean check as well; this flag makes sure that they
  // really differ.
  bool stereo = false;
  for (std::size_t f = 0; f < w.size() / 2; ++f) {
    // Width 0 gives both sides the mean of the two chains; width 1 gives each its own.
    ASSERT_NEAR(n[2 * f], 0.5f * (w[2 * f] + w[2 * f + 1]), 1e-6f) << f;
    ASSERT_EQ(n[2 * f], n[2 * f + 1]) << f;
    stereo = stereo || std::fabs(w[2 * f] - w[2 * f + 1]) > 1e-3f;
  }
  EXPECT_TRUE(stereo);
}

TEST(Reverb, RoomSizeAboveOneIsOne) {
  auto at_one = ReverbEffect::from_state(control_for(1.0f, 0.1f, 0.5f, 0.7f), 48000);
  auto control = control_for(1.0f, 0.1f, 0.5f, 0.7f);
  control.cells().room_size.store(1.5f);  // as the record may hold it, above the cell's clamp
  auto above = ReverbEffect::from_state(control, 48000);
  const auto input = test::sine(220.0, 0.5, 3 * BLOCK_FRAMES, 2);
  auto expected = run(at_one, input);
  EXPECT_EQ(run(above, input), expected);
}

}  // namespace
}  // namespace tavrin::audio::effects::reverb
