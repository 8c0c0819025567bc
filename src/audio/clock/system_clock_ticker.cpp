/*
 * Sleeps to the stored deadline, then stores the one a period later; the first call has none, so
 * it returns without sleeping and anchors the schedule at the present.
 */
#include "audio/clock/system_clock_ticker.h"

#include "audio/health/health.h"

namespace tavrin::audio::clock {

bool SystemClockTicker::wait_for_tick(const std::atomic<bool>& stop) noexcept {
  if (stop.load(std::memory_order_acquire)) return false;
  const Instant now = time_->now();
  Instant base = now;
  if (deadline_) {
    if (now < *deadline_) {
      time_->sleep_until(*deadline_);
      // The deadline, not the wake time, is the base, so oversleeping does not add up.
      base = *deadline_;
    } else {
      const Nanos late = now - *deadline_;
      if (late >= LATE_THRESHOLD) {
        health::count(health::CLOCK_LATE_BLOCKS, 1);
        health::raise_clock_late_max_us(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));
      }
      // At 48000 Hz, 5 ms late with 10 ms allowed, the next deadline is about 16.3 ms away.
      base = late <= max_catch_up_ ? *deadline_ : now;
    }
  }
  deadline_ = base + period_;
  return !stop.load(std::memory_order_acquire);
}

}  // namespace tavrin::audio::clock
