#include "audio/effects/de_esser.h"

#include "audio/effects/effect.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::audio::effects::de_esser {
namespace {

// Cells holding exactly these values (as a record may hold them, before any clamp).
DeEsserControl raw_control(float frequency, float threshold_db, float ratio) {
  DeEsserControl control;
  control.cells().frequency.store(frequency);
  control.cells().threshold_db.store(threshold_db);
  control.cells().ratio.store(ratio);
  return control;
}

std::vector<float> run(DeEsserEffect& effect, std::vector<float> signal) {
  for (std::size_t at = 0; at < signal.size(); at += STEREO_BLOCK_SAMPLES)
    effect.process(std::span<float>(signal).subspan(at, STEREO_BLOCK_SAMPLES), BLOCK_FRAMES);
  return signal;
}

// 300 Hz speech-like body plus a 7 kHz hiss on the left; the right carries the hiss only.
std::vector<float> voice() {
  auto body = test::sine(300.0, 0.4, 8 * BLOCK_FRAMES, 2);
  const auto hiss = test::sine(7000.0, 0.3, 8 * BLOCK_FRAMES, 2);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = (i % 2 == 0 ? body[i] : 0.0f) + hiss[i];
  return body;
}

TEST(DeEsser, RatioOneLeavesTheAudioUnchanged) {
  for (const float threshold : {-80.0f, -30.0f, 0.0f}) {
    auto effect = DeEsserEffect::from_state(raw_control(5000.0f, threshold, 1.0f), 48000);
    const auto input = voice();
    EXPECT_EQ(run(effect, input), input) << threshold;
  }
}

TEST(DeEsser, OnlyThePartAboveTheCrossoverIsReduced) {
  auto effect = DeEsserEffect::from_state(raw_control(3000.0f, -40.0f, 4.0f), 48000);
  const auto output = run(effect, voice());
  const std::size_t from = 4 * BLOCK_FRAMES;
  const std::size_t count = 4 * BLOCK_FRAMES;
  // 300 Hz: four bands of 12 dB/oct below 3 kHz pass almost untouched.
  EXPECT_NEAR(test::amplitude_at(output, 2, 0, 300.0, from, count), 0.4, 0.01);
  // 7 kHz at about -11 dB: some 29 dB over the threshold, three quarters of it taken off.
  const double hiss = test::amplitude_at(output, 2, 1, 7000.0, from, count);
  EXPECT_LT(test::to_db(hiss / 0.3), -15.0);
  EXPECT_GT(test::to_db(hiss / 0.3), -30.0);
}

TEST(DeEsser, OutOfRangeSettingsActAsTheNearestLimit) {
  struct Case {
    const char* name;
    DeEsserControl given;
    DeEsserControl same_as;
  };
  const std::vector<Case> cases = {
      {"frequency 500 Hz", raw_control(500.0f, -30.0f, 6.0f), raw_control(2000.0f, -30.0f, 6.0f)},
      {"frequency 30 kHz", raw_control(30000.0f, -30.0f, 6.0f), raw_control(16000.0f, -30.0f, 6.0f)},
      {"threshold +6 dB", raw_control(4000.0f, 6.0f, 12.0f), raw_control(4000.0f, 0.0f, 12.0f)},
      {"threshold -100 dB", raw_control(4000.0f, -100.0f, 3.0f), raw_control(4000.0f, -80.0f, 3.0f)},
      {"ratio 40", raw_control(4000.0f, -30.0f, 40.0f), raw_control(4000.0f, -30.0f, 12.0f)},
  };
  for (const Case& c : cases) {
    auto given = DeEsserEffect::from_state(c.given, 48000);
    auto same = DeEsserEffect::from_state(c.same_as, 48000);
    EXPECT_EQ(run(given, voice()), run(same, voice())) << c.name;
  }
}

TEST(DeEsser, AReductionOfSixtyDecibelsMutesTheHighBand) {
  auto effect = DeEsserEffect::from_state(raw_control(2000.0f, -80.0f, 12.0f), 48000);
  const auto output = run(effect, voice());
  // Left: what stays is the part below 2 kHz.
  EXPECT_LT(test::amplitude_at(output, 2, 1, 7000.0, 4 * BLOCK_FRAMES, 4 * BLOCK_FRAMES), 0.3 * 0.01);
}

TEST(DeEsser, ANewFrequencyTakesEffectAtTheNextBlock) {
  auto control = raw_control(2000.0f, -40.0f, 8.0f);
  auto moved = DeEsserEffect::from_state(control, 48000);
  auto fixed = DeEsserEffect::from_state(raw_control(12000.0f, -40.0f, 8.0f), 48000);
  auto input = voice();
  std::vector<float> first(input.begin(), input.begin() + STEREO_BLOCK_SAMPLES);
  moved.process(first, BLOCK_FRAMES);
  control.cells().frequency.store(12000.0f);
  auto out_moved = run(moved, std::vector<float>(input.begin() + STEREO_BLOCK_SAMPLES, input.end()));
  auto out_fixed = run(fixed, input);
  // Above 12 kHz there is nothing: once moved, the 7 kHz hiss passes as it does through `fixed`.
  const double a = test::amplitude_at(out_moved, 2, 1, 7000.0, 3 * BLOCK_FRAMES, 4 * BLOCK_FRAMES);
  const double b = test::amplitude_at(out_fixed, 2, 1, 7000.0, 4 * BLOCK_FRAMES, 3 * BLOCK_FRAMES);
  EXPECT_NEAR(a, b, 0.02);
  EXPECT_GT(a, 0.2);
}

}  // namespace
}  // namespace tavrin::audio::effects::de_esser
