#include "audio/effects/declick.h"

#include "audio/effects/effect.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin::audio::effects::declick {
namespace {

// Cells holding exactly these values (as a record may hold them, before any clamp).
DeclickControl raw_control(float sensitivity, float width_ms) {
  DeclickControl control;
  control.cells().sensitivity.store(sensitivity);
  control.cells().max_width_ms.store(width_ms);
  return control;
}

std::vector<float> run(DeclickEffect& effect, std::vector<float> signal) {
  for (std::size_t at = 0; at < signal.size(); at += STEREO_BLOCK_SAMPLES) {
    const std::size_t n = std::min(STEREO_BLOCK_SAMPLES, signal.size() - at);
    effect.process(std::span<float>(signal).subspan(at, n), BLOCK_FRAMES);
  }
  return signal;
}

constexpr std::size_t DELAY = 247;

TEST(Declick, DelayAndWarmUpAtTheRate) {
  EXPECT_EQ(max_click_frames(48000), 240u);
  EXPECT_EQ(output_delay_frames(48000), 247u);
  EXPECT_EQ(output_delay_frames(44100), 227u);
  EXPECT_EQ(output_delay_frames(100), 9u) << "W is at least 2";
  graph::DeclickData record;
  record.sensitivity = 3.0f;
  record.max_width_ms = 0.1f;
  auto [effect, control] = DeclickEffect::create(record, 48000);
  EXPECT_EQ(effect.latency(), 247u);
  EXPECT_EQ(control.cells().sensitivity.load(), 1.0f);
  EXPECT_EQ(control.cells().max_width_ms.load(), 0.3f);
}

TEST(Declick, WithoutClicksTheOutputIsTheInputDelayed) {
  auto effect = DeclickEffect::build(raw_control(1.0f, 2.0f), 48000);
  const auto input = test::sine(200.0, 0.1, 6 * BLOCK_FRAMES, 2);
  const auto output = run(effect, input);
  for (std::size_t f = 0; f < DELAY; ++f) ASSERT_EQ(output[2 * f], 0.0f) << f;
  for (std::size_t i = 0; i + 2 * DELAY < input.size(); ++i) ASSERT_EQ(output[i + 2 * DELAY], input[i]) << i;
}

TEST(Declick, NothingIsDetectedDuringTheWarmUp) {
  auto effect = DeclickEffect::build(raw_control(1.0f, 2.0f), 48000);
  auto input = test::sine(200.0, 0.1, 2 * BLOCK_FRAMES, 2);
  input[2 * 300] = 0.9f;
  input[2 * 479 + 1] = -0.9f;
  const auto output = run(effect, input);
  EXPECT_EQ(output[2 * (300 + DELAY)], 0.9f);
  EXPECT_EQ(output[2 * (479 + DELAY) + 1], -0.9f);
}

TEST(Declick, ASpikeInASineIsReplacedByTheCurveThroughItsNeighbours) {
  for (const float sensitivity : {0.0f, 0.5f, 1.0f}) {
    auto effect = DeclickEffect::build(raw_control(sensitivity, 2.0f), 48000);
    const auto clean = test::sine(200.0, 0.1, 4 * BLOCK_FRAMES, 2);
    auto input = clean;
    input[2 * 2000] = 0.9f;          // left
    input[2 * 3001 + 1] = -0.7f;     // right, later
    const auto output = run(effect, input);
    double worst = 0.0;
    for (std::size_t i = 2 * DELAY; i < output.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(output[i] - clean[i - 2 * DELAY])));
    // The curve spans the spike and the filter's ringing after it (up to some 25 frames), so it
    // follows the sine closely but not exactly; the spike itself was 0.8 off.
    EXPECT_LT(worst, 0.01) << "sensitivity " << sensitivity;
    EXPECT_NEAR(output[2 * (2000 + DELAY)], clean[2 * 2000], 0.002f);
    EXPECT_NEAR(output[2 * (3001 + DELAY) + 1], clean[2 * 3001 + 1], 0.002f);
  }
}

// A tone that starts after silence is no run of clicks: past its first 100 ms it comes through
// untouched, at every sensitivity. (An envelope held through each detection took every
// half-period of the tone for a click and replaced it for over a second, 19 dB down.)
TEST(Declick, AToneAfterSilenceComesThroughOnceItHasStarted) {
  constexpr std::size_t SILENT = 14400;  // 0.3 s
  constexpr std::size_t SETTLED = SILENT + 4800;
  for (const float sensitivity : {0.0f, 0.5f, 1.0f}) {
    auto effect = DeclickEffect::build(raw_control(sensitivity, 2.0f), 48000);
    auto input = std::vector<float>(2 * SILENT, 0.0f);
    const auto tone = test::sine(1000.0, 0.5, 48000, 2);
    input.insert(input.end(), tone.begin(), tone.end());
    const auto output = run(effect, input);
    double worst = 0.0;
    for (std::size_t i = 2 * (SETTLED + DELAY); i < output.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(output[i] - input[i - 2 * DELAY])));
    EXPECT_EQ(worst, 0.0) << "sensitivity " << sensitivity;
  }
}

TEST(Declick, OutOfRangeSettingsActAsTheNearestLimit) {
  // Clicks of 1 to 400 frames on a quiet sine: the widest click setting decides where the
  // longer ones are cut off.
  auto input = test::sine(150.0, 0.05, 8 * BLOCK_FRAMES, 2);
  std::size_t at = 1000;
  for (const std::size_t width : {1u, 4u, 12u, 30u, 100u, 400u}) {
    for (std::size_t f = 0; f < width; ++f) input[2 * (at + f)] = (f % 2 == 0 ? 0.8f : -0.8f);
    at += width + 900;
  }
  auto output_with = [&](float sensitivity, float width_ms) {
    auto effect = DeclickEffect::build(raw_control(sensitivity, width_ms), 48000);
    return run(effect, input);
  };
  EXPECT_EQ(output_with(2.0f, 2.0f), output_with(1.0f, 2.0f));
  EXPECT_EQ(output_with(-1.0f, 2.0f), output_with(0.0f, 2.0f));
  EXPECT_EQ(output_with(1.0f, 10.0f), output_with(1.0f, 5.0f));
  EXPECT_EQ(output_with(1.0f, 0.1f), output_with(1.0f, 0.3f));
  EXPECT_NE(output_with(1.0f, 0.3f), output_with(1.0f, 5.0f)) << "the clicks exercise the width";
}

}  // namespace
}  // namespace tavrin::audio::effects::declick
