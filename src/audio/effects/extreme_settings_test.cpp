// Settings at the edge of what a record or a live update can carry (1e39 reads as an infinity)
// must never drive a block into NaN, infinity or more than +120 dB of gain.

#include "audio/effects/channel_balance.h"
#include "audio/effects/compressor.h"
#include "audio/effects/db.h"
#include "audio/effects/effect.h"
#include "audio/effects/gain.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/saturator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace tavrin::audio::effects {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INPUT = 0.5f;

// Two blocks of a constant: the second shows the settled setting after any ramp.
std::vector<float> run(const std::function<void(std::span<float>)>& process) {
  std::vector<float> out;
  for (int b = 0; b < 2; ++b) {
    std::vector<float> block(STEREO_BLOCK_SAMPLES, INPUT);
    process(block);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::function<void(std::span<float>)> gain_at(float db) {
  GainControl control;
  control.store_number("gainDb", 0.0f);
  auto effect = std::make_shared<gain::GainEffect>(control);
  control.store_number("gainDb", db);  // a live update after the instance exists
  return [effect](std::span<float> s) { effect->process(s); };
}

std::function<void(std::span<float>)> balance_at(float left_db, float right_db) {
  auto made = std::make_shared<channel_balance::ChannelBalanceEffect>(
      channel_balance::ChannelBalanceEffect::create(left_db, right_db).first);
  return [made](std::span<float> s) { made->process(s); };
}

std::function<void(std::span<float>)> saturator_at(float threshold_db, float drive_db) {
  auto made =
      std::make_shared<saturator::SaturatorEffect>(saturator::SaturatorEffect::create(threshold_db, drive_db).first);
  return [made](std::span<float> s) { made->process(s); };
}

// Ratio 1, so that the makeup gain is all the compressor does.
std::function<void(std::span<float>)> compressor_makeup_at(float makeup_db) {
  CompressorControl control;
  control.store_number("ratio", 1.0f);
  auto effect = std::make_shared<compressor::CompressorEffect>(control, 48000, new_gr_cell());
  control.store_number("makeupDb", makeup_db);  // stored unchanged, as a live update leaves it
  return [effect](std::span<float> s) { effect->process_inner(s, std::nullopt, BLOCK_FRAMES); };
}

// A knee written straight into its cell, past the clamp a stored setting passes, over a 0 dB
// threshold.
std::function<void(std::span<float>)> compressor_knee_at(float ratio, float knee_db) {
  CompressorControl control;
  control.store_number("thresholdDb", 0.0f);
  control.store_number("ratio", ratio);
  auto effect = std::make_shared<compressor::CompressorEffect>(control, 48000, new_gr_cell());
  control.cells().knee_db.store(knee_db);
  return [effect](std::span<float> s) { effect->process_inner(s, std::nullopt, BLOCK_FRAMES); };
}

TEST(ExtremeSettings, StayFiniteAndWithinOneHundredTwentyDecibels) {
  struct Case {
    const char* name;
    std::function<void(std::span<float>)> process;
    float settled;  // the last sample, once any ramp is over
  };
  const Case cases[] = {
      {"gain +400 dB", gain_at(400.0f), INPUT * 1e6f},
      {"live gain 1e39 dB", gain_at(INF), INPUT * 1e6f},
      {"gain NaN dB is unity", gain_at(NaN), INPUT},
      {"gain +120 dB exactly", gain_at(120.0f), INPUT * 1e6f},
      {"balance left 1e39 dB", balance_at(INF, 0.0f), INPUT},  // last sample is the right channel
      {"balance right 1e39 dB", balance_at(0.0f, INF), INPUT * 1e6f},
      {"saturator threshold 1000 dB", saturator_at(1000.0f, 0.0f), INPUT},
      {"saturator threshold and drive 1e39", saturator_at(INF, INF), 0.4658120f * 1e6f},
      {"saturator threshold -1e39 dB", saturator_at(-INF, 0.0f), 0.000001f},
      {"compressor makeup 1e39 dB", compressor_makeup_at(INF), INPUT * 1e6f},
      {"compressor makeup NaN is unity", compressor_makeup_at(NaN), INPUT},
      {"compressor makeup -1e39 dB silences", compressor_makeup_at(-INF), 0.0f},
      // The knee stops at 48 dB: -6 dB sits 18 dB into its lower half, 0.75 x 18^2 / 96 = 2.53 dB.
      {"compressor knee 1e39 dB at ratio 1", compressor_knee_at(1.0f, INF), INPUT},
      {"compressor knee 1e30 dB at ratio 4", compressor_knee_at(4.0f, 1e30f), 0.3738497f},
      {"compressor knee NaN is hard", compressor_knee_at(4.0f, NaN), INPUT},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = run(c.process);
    float peak = 0.0f;
    for (float s : out) {
      ASSERT_TRUE(std::isfinite(s)) << c.name;
      peak = std::max(peak, std::fabs(s));
    }
    EXPECT_LE(peak, INPUT * 1e6f * 1.0001f) << c.name;
    EXPECT_NEAR(out.back(), c.settled, std::fabs(c.settled) * 1e-5f) << c.name;
  }
}

TEST(ExtremeSettings, DecibelConversionsSaturateAtPlus120) {
  struct Case {
    float db, gain, level;
  };
  const Case cases[] = {
      {120.0f, 1e6f, 1e6f}, {400.0f, 1e6f, 1e6f},        {INF, 1e6f, 1e6f},         {NaN, 1.0f, 1.0f},
      {-INF, 0.0f, 1e-6f},  {-60.0f, 0.0f, 0.000001f},   {-6.0f, 0.501187f, 0.501187f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(db_to_gain(c.db), c.gain, c.gain * 1e-5f) << c.db;
    EXPECT_NEAR(db_to_level(c.db), c.level, c.level * 1e-5f) << c.db;
  }
  // An input volume is a linear factor: an infinity stops at the same ceiling, NaN silences.
  EXPECT_EQ(clamp_linear_gain(INF), 1e6f);
  EXPECT_EQ(clamp_linear_gain(-INF), -1e6f);
  EXPECT_EQ(clamp_linear_gain(NaN), 0.0f);
  EXPECT_EQ(clamp_linear_gain(0.25f), 0.25f);
}

}  // namespace
}  // namespace tavrin::audio::effects
