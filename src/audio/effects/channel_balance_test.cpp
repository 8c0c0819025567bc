/*
 * Checks the gain law on whole blocks, then that a changed gain takes effect at once.
 */
#include "audio/effects/channel_balance.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrin::audio::effects::channel_balance {
namespace {

// Gains in dB go in; the factors are the linear results expected, such as 10^(-6/20) = 0.501187.
struct BalanceCase {
  const char* name;
  float left_db, right_db;
  float left_factor, right_factor;
};

class BalanceLaw : public testing::TestWithParam<BalanceCase> {};

TEST_P(BalanceLaw, ScalesEachChannelByItsOwnGain) {
  const auto& c = GetParam();
  auto [effect, control] = ChannelBalanceEffect::create(c.left_db, c.right_db);
  std::vector<float> block(STEREO_BLOCK_SAMPLES);
  // Cycles through 0.25 to 0.65; five values over two channels bring each value to both sides, and
  // none is zero, which would hide a wrong gain.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f + static_cast<float>(i % 5) * 0.1f;
  const auto original = block;
  effect.process(block);
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    ASSERT_NEAR(block[2 * f], original[2 * f] * c.left_factor, 1e-6f);
    ASSERT_NEAR(block[2 * f + 1], original[2 * f + 1] * c.right_factor, 1e-6f);
  }
  // 0 dB must be a factor of exactly 1, so the sample is compared without tolerance.
  if (c.right_db == 0.0f) {
    EXPECT_EQ(block[1], original[1]);
  }
}

// -60 dB is already silence, while -59.9 dB still passes about 0.00101.
INSTANTIATE_TEST_SUITE_P(Cases, BalanceLaw,
                         testing::Values(BalanceCase{"left_minus_6", -6.0f, 0.0f, 0.501187f, 1.0f},
                                         BalanceCase{"left_silenced_at_minus_60", -60.0f, 0.0f, 0.0f, 1.0f},
                                         BalanceCase{"right_silenced_below_minus_60", 0.0f, -75.0f, 1.0f, 0.0f},
                                         BalanceCase{"boost_and_cut", 6.0f, -59.9f, 1.995262f, 0.00101158f}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChannelBalanceEffect, ANewValueAppliesFromTheNextBlockInOneStep) {
  auto [effect, control] = ChannelBalanceEffect::create(0.0f, 0.0f);
  control.store_number("leftGainDb", -6.0f);
  std::vector<float> block(STEREO_BLOCK_SAMPLES, 1.0f);
  effect.process(block);
  // Input of 1.0 makes the output equal the gain itself; the first and last left samples agreeing
  // rules out a ramp across the block.
  EXPECT_EQ(block[0], control.cells().left.load());
  EXPECT_EQ(block[STEREO_BLOCK_SAMPLES - 2], control.cells().left.load());
}

}  // namespace
}  // namespace tavrin::audio::effects::channel_balance
