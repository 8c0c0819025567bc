#include "audio/clock/device_fill_clock.h"

#include <algorithm>

#include "audio/health/health.h"

namespace tavrin::audio::clock {

bool DeviceFillClock::wait_for_tick(const std::atomic<bool>& stop) noexcept {
  for (;;) {
    // Read before the stop flag and the cells: a call after this point cuts the sleep short.
    const std::uint32_t seen = wakeup_ ? wakeup_->generation() : 0;
    if (stop.load(std::memory_order_acquire)) return false;
    const std::int64_t fill_cell = fill_->load(std::memory_order_relaxed);
    const std::int64_t target_cell = target_->load(std::memory_order_relaxed);
    const auto fill = static_cast<std::uint64_t>(std::max<std::int64_t>(fill_cell, 0));
    const auto target = static_cast<std::uint64_t>(std::max<std::int64_t>(target_cell, 0));
    if (block_fits_below_target(fill_cell, target_cell)) {
      if (fill < BLOCK_FRAMES && waited_) health::count(health::CLOCK_LATE_BLOCKS, 1);
      return true;
    }
    waited_ = true;
    // Capped so that the product below cannot overflow; anything that large sleeps the maximum.
    const std::uint64_t excess = std::min<std::uint64_t>(fill + BLOCK_FRAMES - target, std::uint64_t{1} << 32);
    const auto wait = Nanos(static_cast<Nanos::rep>(excess * 1'000'000'000 / std::max<std::uint32_t>(sample_rate_, 1)));
    if (wakeup_) {
      // A block longer than the device needs: the callback that makes the room is what wakes the
      // clock, and a timed end at the very moment it is due would race it and wake the thread
      // once more for nothing.
      const auto block = Nanos(static_cast<Nanos::rep>(std::uint64_t{BLOCK_FRAMES} * 1'000'000'000 /
                                                       std::max<std::uint32_t>(sample_rate_, 1)));
      time_->sleep_unless_woken(std::min(wait + block, MAX_WOKEN_SLEEP), *wakeup_, seen);
    } else {
      time_->sleep_for(std::min(wait, MAX_SLEEP));
    }
  }
}

}  // namespace tavrin::audio::clock
