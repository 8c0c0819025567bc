/*
 * Checks the gate's floor, opening, timing and sidechain choice with constant signals. Constant
 * levels make the gain readable from the output, and the default settings act within a few frames,
 * so a few blocks are enough to settle.
 */
#include "audio/effects/noise_gate.h"

#include "audio/effects/effect.h"
#include "audio/effects/gr_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace tavrin::audio::effects::noise_gate {
namespace {

// Defaults put the threshold at 0.1 linear, remove the hold and use very short attack and release
// times, so each test changes only what it studies.
struct Settings {
  float threshold_db = -20.0f;
  float range_db = -80.0f;
  float attack_ms = 0.01f;
  float hold_ms = 0.0f;
  float release_ms = 0.1f;
};

NoiseGateControl control_for(const Settings& s) {
  NoiseGateControl control;
  control.store_number("thresholdDb", s.threshold_db);
  control.store_number("rangeDb", s.range_db);
  control.store_number("attackMs", s.attack_ms);
  control.store_number("holdMs", s.hold_ms);
  control.store_number("releaseMs", s.release_ms);
  return control;
}

TEST(NoiseGate, ClosesToTheRangesFloor) {
  struct Case {
    float range_db;
    float floor;
  };
  // -10 dB gives 10^(-0.5) = 0.316, ranges at or below -60 dB close fully, and +6 dB is limited to
  // a gain of 1.
  for (const Case& c : {Case{-10.0f, 0.316228f}, Case{-80.0f, 0.0f}, Case{-60.0f, 0.0f}, Case{6.0f, 1.0f}}) {
    auto gr = new_gr_cell();
    NoiseGateEffect gate(control_for({.range_db = c.range_db}), 48000, gr);
    std::vector<float> block;
    for (int b = 0; b < 4; ++b) {
      // Refilled on each pass because the gate works in place; otherwise the gain would be applied
      // again to its own output.
      block.assign(STEREO_BLOCK_SAMPLES, 0.01f);  // -40 dB: below the threshold
      gate.process_inner(block, std::nullopt, BLOCK_FRAMES);
    }
    EXPECT_NEAR(block.back() / 0.01f, c.floor, 1e-5f) << c.range_db;
    EXPECT_NEAR(gr->load(), c.floor, 1e-5f) << c.range_db;
  }
}

TEST(NoiseGate, StartsOpenAndOpensAboveTheThreshold) {
  auto gr = new_gr_cell();
  NoiseGateEffect gate(control_for({}), 48000, gr);
  std::vector<float> loud(STEREO_BLOCK_SAMPLES, 0.5f);
  gate.process_inner(loud, std::nullopt, BLOCK_FRAMES);
  // Exact equality holds because the short attack lifts the envelope over 0.1 on the first frame,
  // before the gain can leave its initial 1.
  EXPECT_EQ(loud.front(), 0.5f);
  EXPECT_EQ(loud.back(), 0.5f);
  EXPECT_EQ(gr->load(), 1.0f);
  // A threshold at or below -60 dB keeps the gate open even in silence.
  NoiseGateEffect open(control_for({.threshold_db = -60.0f}), 48000, gr);
  std::vector<float> faint(STEREO_BLOCK_SAMPLES, 0.0001f);
  // The threshold becomes 0 linear, so even an input of -80 dB passes it.
  for (int b = 0; b < 3; ++b) open.process_inner(faint, std::nullopt, BLOCK_FRAMES);
  EXPECT_EQ(gr->load(), 1.0f);
}

// The first frame, counted from the fall of a 0.5 sidechain to silence, at which the gate's gain
// leaves 1 (the main input is 1.0, so the output is the gain).
std::size_t closing_frame(const Settings& settings) {
  NoiseGateEffect gate(control_for(settings), 48000, new_gr_cell());
  std::vector<float> key(STEREO_BLOCK_SAMPLES, 0.5f);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 1.0f);
  // One loud block brings the envelope up to 0.5 and leaves the gate open before the key falls
  // silent.
  gate.process_inner(block, std::span<const float>(key), BLOCK_FRAMES);
  std::fill(key.begin(), key.end(), 0.0f);
  for (std::size_t b = 0; b < 8; ++b) {
    std::fill(block.begin(), block.end(), 1.0f);
    gate.process_inner(block, std::span<const float>(key), BLOCK_FRAMES);
    for (std::size_t f = 0; f < BLOCK_FRAMES; ++f)
      if (block[2 * f] < 1.0f) return b * BLOCK_FRAMES + f;
  }
  // Reached only when the gate stays open for all 8 blocks, which is 8192 frames; the tests expect
  // values well above 0.
  return 0;
}

TEST(NoiseGate, TheDetectorFallsIn10MsAndTheHoldAddsItsFrames) {
  // From 0.5 the envelope falls below 0.1 (-20 dB) after 480 x ln 5 = 772.5 frames.
  const std::size_t closes = closing_frame({});
  // The 773rd silent frame is the first below the threshold, and counting from zero makes it 772.
  EXPECT_EQ(closes, 772u);
  // Even a 500 ms release moves the gain visibly below 1 on its first closing frame, so the same
  // index is found.
  EXPECT_EQ(closing_frame({.release_ms = 500.0f}), closes) << "the release does not slow the detector";
  EXPECT_EQ(closing_frame({.hold_ms = 50.0f}), closes + 2400) << "50 ms hold at 48 kHz";
}

TEST(NoiseGate, AShortSidechainIsIgnored) {
  NoiseGateEffect gate(control_for({}), 48000, new_gr_cell());
  // One sample short of a full block. At 0.5 this key would hold the gate open if the detector
  // read it.
  const std::vector<float> key(STEREO_BLOCK_SAMPLES - 1, 0.5f);
  std::vector<float> block;
  for (int b = 0; b < 3; ++b) {
    block.assign(STEREO_BLOCK_SAMPLES, 0.01f);
    gate.process_inner(block, std::span<const float>(key), BLOCK_FRAMES);
  }
  EXPECT_LT(block.back(), 1e-6f) << "the quiet input drives the detector and closes the gate";
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_gate
