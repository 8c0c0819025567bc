/*
 * Checks that each snapshot entry has the right name and reads the right counter, and that the
 * lateness maximum survives smaller and concurrent raises until it is taken. The counters are
 * shared by the whole process, so the tests compare differences or clear the maximum first instead
 * of expecting a fresh start.
 */
#include "audio/health/health.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::audio::health {
namespace {

TEST(Health, SnapshotNamesEachCounterInReportingOrder) {
  struct Case {
    std::string_view name;
    Counter* counter;
  };
  // The expected order is written out a second time here, so reordering the entries in snapshot()
  // fails the test.
  const Case order[] = {
      {"OUTPUT_UNDERRUN_SAMPLES", &OUTPUT_UNDERRUN_SAMPLES},
      {"CAPTURE_RING_OVERRUN_SAMPLES", &CAPTURE_RING_OVERRUN_SAMPLES},
      {"NET_RING_OVERRUN_SAMPLES", &NET_RING_OVERRUN_SAMPLES},
      {"TAP_RING_OVERRUN_SAMPLES", &TAP_RING_OVERRUN_SAMPLES},
      {"SPEAKER_RING_OVERRUN_SAMPLES", &SPEAKER_RING_OVERRUN_SAMPLES},
      {"SOURCE_TRIM_DROPPED_SAMPLES", &SOURCE_TRIM_DROPPED_SAMPLES},
      {"STAGING_OVERRUN_SAMPLES", &STAGING_OVERRUN_SAMPLES},
      {"CLOCK_LATE_BLOCKS", &CLOCK_LATE_BLOCKS},
      {"CLOCK_LATE_MAX_US", &CLOCK_LATE_MAX_US},
      {"OFFLOAD_STARVED_SAMPLES", &OFFLOAD_STARVED_SAMPLES},
      {"OFFLOAD_RESYNC_DROPPED_SAMPLES", &OFFLOAD_RESYNC_DROPPED_SAMPLES},
      {"OFFLOAD_RING_OVERRUN_SAMPLES", &OFFLOAD_RING_OVERRUN_SAMPLES},
      {"NON_FINITE_SAMPLES", &NON_FINITE_SAMPLES},
      {"RESAMPLE_FAILED_CALLS", &RESAMPLE_FAILED_CALLS},
      {"NON_FINITE_INPUT_SAMPLES", &NON_FINITE_INPUT_SAMPLES},
      {"PLUGIN_NON_FINITE_BLOCKS", &PLUGIN_NON_FINITE_BLOCKS},
      {"FANOUT_DROPPED_SAMPLES", &FANOUT_DROPPED_SAMPLES},
      {"SOURCE_PADDED_SAMPLES", &SOURCE_PADDED_SAMPLES},
      {"PLUGIN_ABANDONED_SAMPLES", &PLUGIN_ABANDONED_SAMPLES},
  };
  static_assert(std::size(order) == SNAPSHOT_SIZE);
  // A distinct amount per counter shows that each name reads its own counter.
  const Snapshot before = snapshot();
  // The amounts run from 100 to 118. CLOCK_LATE_MAX_US gets a plain add like the rest, which
  // leaves a value behind in it.
  for (std::size_t i = 0; i < SNAPSHOT_SIZE; ++i) count(*order[i].counter, 100 + i);
  const Snapshot after = snapshot();
  for (std::size_t i = 0; i < SNAPSHOT_SIZE; ++i) {
    EXPECT_EQ(after[i].first, order[i].name) << i;
    EXPECT_EQ(after[i].second - before[i].second, 100 + i) << order[i].name;
  }
}

TEST(Health, LateMaximumKeepsTheLargestUntilTaken) {
  // Discards whatever maximum earlier tests in this process left behind.
  take_clock_late_max_us();
  raise_clock_late_max_us(3000);
  raise_clock_late_max_us(2500);
  EXPECT_EQ(CLOCK_LATE_MAX_US.load(), 3000u);
  EXPECT_EQ(take_clock_late_max_us(), 3000u);
  EXPECT_EQ(CLOCK_LATE_MAX_US.load(), 0u);
  // 7 is far below the earlier 3000 and registers only because taking the maximum reset it to 0.
  raise_clock_late_max_us(7);
  EXPECT_EQ(take_clock_late_max_us(), 7u);
}

TEST(Health, ConcurrentRaisesLeaveTheOverallMaximum) {
  take_clock_late_max_us();
  std::vector<std::jthread> writers;
  for (std::uint64_t t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      // Each thread offers its own remainder modulo 4, so no value occurs twice. The largest is
      // 19999 * 4 + 3 = 79999, from the thread with t = 3.
      for (std::uint64_t v = 0; v < 20000; ++v) raise_clock_late_max_us(v * 4 + t);
    });
  }
  // Destroying a jthread joins it, so every raise has finished before the maximum is read.
  writers.clear();
  EXPECT_EQ(take_clock_late_max_us(), 19999u * 4 + 3);
}

}  // namespace
}  // namespace tavrin::audio::health
