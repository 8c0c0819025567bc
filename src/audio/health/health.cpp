/*
 * Defines the process-wide counters and the few operations that need more than a plain add.
 * Writers raise the lateness maximum through a compare-and-swap loop, and the reader takes it with
 * an exchange that also clears it. A snapshot pairs each counter's current value with its name.
 * All accesses are relaxed, because the values are only statistics and order no other data between
 * threads.
 */
#include "audio/health/health.h"

namespace tavrin::audio::health {

Counter OUTPUT_UNDERRUN_SAMPLES{0};
Counter CAPTURE_RING_OVERRUN_SAMPLES{0};
Counter NET_RING_OVERRUN_SAMPLES{0};
Counter TAP_RING_OVERRUN_SAMPLES{0};
Counter SPEAKER_RING_OVERRUN_SAMPLES{0};
Counter SOURCE_TRIM_DROPPED_SAMPLES{0};
Counter STAGING_OVERRUN_SAMPLES{0};
Counter CLOCK_LATE_BLOCKS{0};
Counter CLOCK_LATE_MAX_US{0};
Counter OFFLOAD_STARVED_SAMPLES{0};
Counter OFFLOAD_RESYNC_DROPPED_SAMPLES{0};
Counter OFFLOAD_RING_OVERRUN_SAMPLES{0};
Counter NON_FINITE_SAMPLES{0};
Counter RESAMPLE_FAILED_CALLS{0};
Counter NON_FINITE_INPUT_SAMPLES{0};
Counter PLUGIN_NON_FINITE_BLOCKS{0};
Counter FANOUT_DROPPED_SAMPLES{0};
Counter SOURCE_PADDED_SAMPLES{0};
Counter PLUGIN_ABANDONED_SAMPLES{0};

void raise_clock_late_max_us(std::uint64_t late_us) noexcept {
  std::uint64_t seen = CLOCK_LATE_MAX_US.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the test runs again on the current value. With 5 seen and
  // 9 offered, another thread storing 12 first makes the exchange fail, and the loop ends with 12
  // kept.
  while (seen < late_us &&
         !CLOCK_LATE_MAX_US.compare_exchange_weak(seen, late_us, std::memory_order_relaxed)) {
  }
}

// Reading and clearing are one atomic step. With a separate load and store, a maximum raised
// between the two would be wiped unseen.
std::uint64_t take_clock_late_max_us() noexcept { return CLOCK_LATE_MAX_US.exchange(0, std::memory_order_relaxed); }

// The list has to stay in step with SNAPSHOT_SIZE: an extra entry does not compile, but a missing
// one would leave an empty name with 0 at the end. CLOCK_LATE_MAX_US is read here without being
// cleared.
Snapshot snapshot() noexcept {
  const auto read = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  return {{
      {"OUTPUT_UNDERRUN_SAMPLES", read(OUTPUT_UNDERRUN_SAMPLES)},
      {"CAPTURE_RING_OVERRUN_SAMPLES", read(CAPTURE_RING_OVERRUN_SAMPLES)},
      {"NET_RING_OVERRUN_SAMPLES", read(NET_RING_OVERRUN_SAMPLES)},
      {"TAP_RING_OVERRUN_SAMPLES", read(TAP_RING_OVERRUN_SAMPLES)},
      {"SPEAKER_RING_OVERRUN_SAMPLES", read(SPEAKER_RING_OVERRUN_SAMPLES)},
      {"SOURCE_TRIM_DROPPED_SAMPLES", read(SOURCE_TRIM_DROPPED_SAMPLES)},
      {"STAGING_OVERRUN_SAMPLES", read(STAGING_OVERRUN_SAMPLES)},
      {"CLOCK_LATE_BLOCKS", read(CLOCK_LATE_BLOCKS)},
      {"CLOCK_LATE_MAX_US", read(CLOCK_LATE_MAX_US)},
      {"OFFLOAD_STARVED_SAMPLES", read(OFFLOAD_STARVED_SAMPLES)},
      {"OFFLOAD_RESYNC_DROPPED_SAMPLES", read(OFFLOAD_RESYNC_DROPPED_SAMPLES)},
      {"OFFLOAD_RING_OVERRUN_SAMPLES", read(OFFLOAD_RING_OVERRUN_SAMPLES)},
      {"NON_FINITE_SAMPLES", read(NON_FINITE_SAMPLES)},
      {"RESAMPLE_FAILED_CALLS", read(RESAMPLE_FAILED_CALLS)},
      {"NON_FINITE_INPUT_SAMPLES", read(NON_FINITE_INPUT_SAMPLES)},
      {"PLUGIN_NON_FINITE_BLOCKS", read(PLUGIN_NON_FINITE_BLOCKS)},
      {"FANOUT_DROPPED_SAMPLES", read(FANOUT_DROPPED_SAMPLES)},
      {"SOURCE_PADDED_SAMPLES", read(SOURCE_PADDED_SAMPLES)},
      {"PLUGIN_ABANDONED_SAMPLES", read(PLUGIN_ABANDONED_SAMPLES)},
  }};
}

}  // namespace tavrin::audio::health
