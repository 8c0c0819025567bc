/*
 * Checks the saturator through one path: build an effect from a threshold and a drive in dB, run a
 * constant stereo block through it, and compare the first output sample. The expected numbers
 * follow x(27 + x²)/(27 + 9x²), where x is the driven input divided by the linear threshold, and
 * the result is scaled back by that threshold. Separate tests pin the clamp at the threshold, the
 * gain for tiny signals and the two silent or near-silent extremes.
 */
#include "audio/effects/saturator.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin::audio::effects::saturator {
namespace {

// Each call builds a fresh effect, so no state carries over between expectations. The block is
// constant and only its first sample is returned, so later samples and the second channel are not
// checked.
float saturate(float threshold_db, float drive_db, float input) {
  auto [effect, control] = SaturatorEffect::create(threshold_db, drive_db);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, input);
  effect.process(block);
  return block[0];
}

struct CurvePoint {
  float threshold_db, drive_db, input, expected;
};

class SaturatorCurve : public testing::TestWithParam<CurvePoint> {};

TEST_P(SaturatorCurve, FollowsTheRationalCurve) {
  const auto& p = GetParam();
  // The input is streamed because the points share one test body and a failure would otherwise not
  // show which input missed.
  EXPECT_NEAR(saturate(p.threshold_db, p.drive_db, p.input), p.expected, 2e-6f) << p.input;
}

INSTANTIATE_TEST_SUITE_P(
    Points, SaturatorCurve,
    testing::Values(CurvePoint{0.0f, 0.0f, 0.0f, 0.0f}, CurvePoint{0.0f, 0.0f, 0.5f, 0.4658120f},
                    CurvePoint{0.0f, 0.0f, -0.5f, -0.4658120f}, CurvePoint{0.0f, 0.0f, 1.0f, 0.7777778f},
                    // threshold -6 dB: x = 0.25 / 0.501187 = 0.498816
                    CurvePoint{-6.0f, 0.0f, 0.25f, 0.2329807f}));

TEST(SaturatorEffect, ReachesTheThresholdExactlyAtThreeAndNeverExceedsIt) {
  // At x = 3 the curve gives 3 · 36 / 108 = 1, so it meets the clamp without a step. Exact
  // equality is used because the limit itself must come out, not a value near it.
  EXPECT_EQ(saturate(0.0f, 0.0f, 3.0f), 1.0f);
  EXPECT_EQ(saturate(0.0f, 0.0f, 40.0f), 1.0f);
  EXPECT_EQ(saturate(0.0f, 0.0f, -3.0f), -1.0f);
  const float t = 0.25118864f;  // -12 dB
  // 20 dB of drive is a factor of 10, so 0.9 becomes 9 and x is about 35.8, far past 3. The output
  // is then the threshold itself, whatever the drive.
  EXPECT_NEAR(saturate(-12.0f, 20.0f, 0.9f), t, 1e-7f);
  EXPECT_NEAR(saturate(-12.0f, 20.0f, -100.0f), -t, 1e-7f);
}

TEST(SaturatorEffect, SmallSignalsAreAmplifiedByTheDrive) {
  // The curve has slope 1 at zero, so an input this small leaves the drive gain as the whole
  // ratio: 10^(6/20) = 1.99526.
  const float out = saturate(0.0f, 6.0f, 0.0001f);
  EXPECT_NEAR(out / 0.0001f, 1.9952623f, 1e-3f);  // +6 dB
}

TEST(SaturatorEffect, DriveAtOrBelowMinus60IsSilentAndAFloorThresholdStaysFinite) {
  // As a plain gain, -60 dB would be 0.001 and leave about 0.0007 here; exact zero shows that this
  // drive counts as mute.
  EXPECT_EQ(saturate(0.0f, -60.0f, 0.7f), 0.0f);
  const float floor_out = saturate(-90.0f, 0.0f, 0.5f);
  EXPECT_TRUE(std::isfinite(floor_out));
  // -90 dB would be about 3.2e-5 as a linear value, but the expected limit is 1e-6. The input lies
  // far above either, so the output equals the limit in use.
  EXPECT_NEAR(floor_out, 0.000001f, 1e-9f);
}

}  // namespace
}  // namespace tavrin::audio::effects::saturator
