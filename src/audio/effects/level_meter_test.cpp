/*
 * Feeds update_meter blocks whose readings can be worked out by hand, then reads them back through
 * snapshot_and_decay or the cells. Each test builds its own MeterHandle, so no reading carries
 * over. Within a test the order of calls matters, because a snapshot lowers the peaks it returns.
 */
#include "audio/effects/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavrin::audio::effects::level_meter {
namespace {

TEST(LevelMeter, ConstantBlockGivesPeakAndRmsThenEachReadDecaysTheHeldPeak) {
  const MeterHandle handle("meter");
  const std::vector<float> block(2048, 0.5f);
  update_meter(handle, block, 2);

  const auto first = handle.snapshot_and_decay();
  EXPECT_EQ(first.peaks, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(first.rms, (std::vector<float>{0.5f, 0.5f}));
  const auto second = handle.snapshot_and_decay();
  // The first read left 0.5 x 0.85 = 0.425 behind; the RMS does not decay.
  EXPECT_FLOAT_EQ(second.peaks[0], 0.425f);
  EXPECT_EQ(second.rms[0], 0.5f);
}

TEST(LevelMeter, PeaksAreHeldUntilReadWhileRmsFollowsTheLastBlock) {
  const MeterHandle handle("meter");
  std::vector<float> loud(2048, -0.8f);
  std::vector<float> quiet(2048, 0.3f);
  // Index 7 falls on channel 1 (7 % 2), so that channel's RMS becomes NaN and only rms[0] is
  // checked. Its held peak survives because std::max(peak, NaN) keeps its first argument.
  quiet[7] = std::numeric_limits<float>::quiet_NaN();
  update_meter(handle, loud, 2);
  update_meter(handle, quiet, 2);
  const auto reading = handle.snapshot_and_decay();
  EXPECT_EQ(reading.peaks[0], 0.8f);
  EXPECT_EQ(reading.peaks[1], 0.8f);
  EXPECT_FLOAT_EQ(reading.rms[0], 0.3f);
}

TEST(LevelMeter, OnlyTheFirstSixtyFourChannelsOfTheTrueInterleaveAreMetered) {
  constexpr std::size_t channels = 70;
  const MeterHandle handle("wide");
  std::vector<float> block(channels * 16);
  // Each sample encodes its channel, so channel 63 must read 0.63; stepping by 64 instead of 70
  // would mix in other channels.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % channels) / 100.0f;
  update_meter(handle, block, channels);
  EXPECT_EQ(handle.cells().channels.load(), 64u);
  const auto reading = handle.snapshot_and_decay();
  ASSERT_EQ(reading.peaks.size(), 64u);
  for (std::size_t c = 0; c < 64; ++c) EXPECT_FLOAT_EQ(reading.peaks[c], static_cast<float>(c) / 100.0f) << c;
}

TEST(LevelMeter, NoChannelsOrNoWholeFrameLeavesTheHandleUnchanged) {
  const MeterHandle handle("meter");
  update_meter(handle, std::vector<float>(2048, 0.5f), 0);
  // Three samples over four channels make 0 whole frames, so the channel count is never stored.
  update_meter(handle, std::vector<float>(3, 0.5f), 4);
  EXPECT_EQ(handle.cells().channels.load(), 0u);
  const auto reading = handle.snapshot_and_decay();
  EXPECT_TRUE(reading.peaks.empty());
  EXPECT_TRUE(reading.rms.empty());
}

TEST(LevelMeter, CopiesShareTheCells) {
  const MeterHandle handle("meter");
  const MeterHandle copy = handle;  // NOLINT(performance-unnecessary-copy-initialization)
  update_meter(copy, std::vector<float>(1024, 0.25f), 1);
  EXPECT_EQ(handle.snapshot_and_decay().peaks, std::vector<float>{0.25f});
}

}  // namespace
}  // namespace tavrin::audio::effects::level_meter
