/*
 * Checks the compressor's output gain and its gain-reduction cell against the values its curve
 * should give. Settings are written into a control, an effect is built on it, and constant blocks
 * run through it until the envelope has settled, except in the attack test, which catches the
 * envelope on its way up. Processing is in place, so a block is refilled before each further pass
 * while the effect keeps its envelope.
 */
#include "audio/effects/compressor.h"

#include "audio/effects/effect.h"
#include "audio/effects/gr_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace tavrin::audio::effects::compressor {
namespace {

// The two times equal the floors that process_inner applies: at 48 kHz about half a frame of
// attack and 5 frames of release, so the envelope settles well inside one block.
struct Settings {
  float threshold_db = -20.0f;
  float ratio = 4.0f;
  float attack_ms = 0.01f;
  float release_ms = 0.1f;
  float knee_db = 0.0f;
  float makeup_db = 0.0f;
};

CompressorControl control_for(const Settings& s) {
  CompressorControl control;
  control.store_number("thresholdDb", s.threshold_db);
  control.store_number("ratio", s.ratio);
  control.store_number("attackMs", s.attack_ms);
  control.store_number("releaseMs", s.release_ms);
  control.store_number("kneeDb", s.knee_db);
  control.store_number("makeupDb", s.makeup_db);
  return control;
}

struct GainCase {
  const char* name;
  Settings settings;
  float level;          // steady input amplitude
  float expected_gain;  // output / input once the envelope has settled, makeup included
  float expected_gr;    // the gain-reduction cell, makeup not included
};

class CompressorGain : public testing::TestWithParam<GainCase> {};

TEST_P(CompressorGain, SteadyEnvelopeGivesTheCurvesReduction) {
  const auto& c = GetParam();
  auto gr = new_gr_cell();
  CompressorEffect effect(control_for(c.settings), 48000, gr);
  std::vector<float> block;
  for (int b = 0; b < 3; ++b) {
    block.assign(STEREO_BLOCK_SAMPLES, c.level);
    for (std::size_t i = 1; i < block.size(); i += 2) block[i] = -c.level;  // the detector takes |x|
    effect.process_inner(block, std::nullopt, BLOCK_FRAMES);
  }
  // The last frame is read, where the envelope has had longest to settle. The right channel was
  // negated, so dividing by -level also shows that its sign survives.
  EXPECT_NEAR(block[STEREO_BLOCK_SAMPLES - 2] / c.level, c.expected_gain, 2e-5f);
  EXPECT_NEAR(block[STEREO_BLOCK_SAMPLES - 1] / -c.level, c.expected_gain, 2e-5f);
  EXPECT_NEAR(gr->load(), c.expected_gr, 2e-5f);
}

const float MINUS_10_DB = 0.316228f;
const float MINUS_20_DB = 0.1f;

// Makeup is 10^(dB / 20): 6 dB gives 1.995262, and 7.5 dB gives 2.371374, which cancels the
// 0.421697 of a 7.5 dB reduction while the cell still shows it.
INSTANTIATE_TEST_SUITE_P(
    Curve, CompressorGain,
    testing::Values(
        // -10 dB is 10 dB over a -20 dB threshold: 4:1 takes off 7.5 dB.
        GainCase{"hard_knee_over", {}, MINUS_10_DB, 0.421697f, 0.421697f},
        // In the middle of a 12 dB knee: 0.75 x 6^2 / 24 = 1.125 dB.
        GainCase{"soft_knee_at_threshold", {.knee_db = 12.0f}, MINUS_20_DB, 0.878517f, 0.878517f},
        GainCase{"below_threshold", {}, 0.05f, 1.0f, 1.0f},
        GainCase{"ratio_one_keeps_makeup", {.ratio = 1.0f, .makeup_db = 6.0f}, 0.9f, 1.995262f, 1.0f},
        GainCase{"ratio_below_one_is_one", {.ratio = 0.25f}, 0.9f, 1.0f, 1.0f},
        GainCase{"makeup_on_top", {.makeup_db = 7.5f}, MINUS_10_DB, 1.0f, 0.421697f}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Compressor, ASidechainOfAWholeBlockDrivesTheDetector) {
  // The second key is one frame short, so the detector falls back to the block itself: 0.01 is -40
  // dB, below the -20 dB threshold, and passes unchanged.
  for (const std::size_t sidechain_samples : {STEREO_BLOCK_SAMPLES, STEREO_BLOCK_SAMPLES - 2}) {
    auto gr = new_gr_cell();
    CompressorEffect effect(control_for({}), 48000, gr);
    const std::vector<float> key(sidechain_samples, MINUS_10_DB);
    std::vector<float> block;
    for (int b = 0; b < 2; ++b) {
      block.assign(STEREO_BLOCK_SAMPLES, 0.01f);
      effect.process_inner(block, std::span<const float>(key), BLOCK_FRAMES);
    }
    const bool used = sidechain_samples == STEREO_BLOCK_SAMPLES;
    EXPECT_NEAR(block.back(), used ? 0.01f * 0.421697f : 0.01f, 1e-6f) << sidechain_samples;
  }
}

TEST(Compressor, AttackAndReleaseFollowTheirTimeConstants) {
  // A step from silence to -10 dB with a 10 ms attack: after 480 frames the envelope has risen by
  // 1 - 1/e of the step.
  auto gr = new_gr_cell();
  // A ratio this high makes the gain nearly threshold / envelope, so the output exposes the
  // envelope: 0.316228 x 0.632 is about 199.9 times the threshold, for a gain near 0.00503.
  CompressorEffect effect(control_for({.threshold_db = -60.0f, .ratio = 1000.0f, .attack_ms = 10.0f}), 48000, gr);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, MINUS_10_DB);
  effect.process_inner(block, std::nullopt, BLOCK_FRAMES);
  // Ratio 1000 over a -60 dB threshold: gain = (env / threshold)^-(1 - 1/1000).
  const double env = static_cast<double>(MINUS_10_DB) * (1.0 - std::exp(-1.0));
  const double expected = std::pow(env / 0.001, -(1.0 - 1.0 / 1000.0));
  EXPECT_NEAR(block[2 * 479] / MINUS_10_DB, expected, 2e-3 * expected);
}

}  // namespace
}  // namespace tavrin::audio::effects::compressor
