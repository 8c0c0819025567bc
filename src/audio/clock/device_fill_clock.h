#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/clock/clock_source.h"
#include "audio/clock/time_source.h"
#include "audio/clock/wakeup.h"

namespace tavrin::audio::clock {

// Whether one more block fits below `target` with `fill` frames queued (cells below zero count as
// zero): what a DeviceFillClock's tick waits for, and what the playback side looks at before it
// wakes the clock.
constexpr bool block_fits_below_target(std::int64_t fill, std::int64_t target) noexcept {
  return static_cast<std::uint64_t>(fill > 0 ? fill : 0) + BLOCK_FRAMES <=
         static_cast<std::uint64_t>(target > 0 ? target : 0);
}

// Paces a speaker by how full its ring is: a tick is due once the ring has room for one more
// block below the target fill the playback side asks for. Keeps between target - 1024 and
// target frames queued.
class DeviceFillClock final : public ClockSource {
 public:
  using Cell = std::shared_ptr<std::atomic<std::int64_t>>;

  // Longest single sleep while waiting for room, so that a stop is seen promptly.
  static constexpr Nanos MAX_SLEEP = std::chrono::milliseconds(5);
  // With a wake-up call the clock sleeps until the device can have taken the excess and one
  // block longer, or until woken (the playback callback calls after the period that makes room
  // for a block, a stop calls at once): fill only moves at a callback, so waking before it finds
  // nothing new.
  // This bounds a sleep should the callbacks stop.
  static constexpr Nanos MAX_WOKEN_SLEEP = std::chrono::milliseconds(50);

  // `fill`: frames queued (the worker adds, the playback callback subtracts); `target`: the
  // fill to keep, rewritten by the playback callback; `wakeup`: called by the playback
  // callback once a block fits below the target, and by whoever sets the stop flag (none:
  // sleeps of at most MAX_SLEEP).
  DeviceFillClock(Cell fill, Cell target, std::uint32_t sample_rate, TimeSource& time = real_time(),
                  std::shared_ptr<const Wakeup> wakeup = nullptr) noexcept
      : fill_(std::move(fill)),
        target_(std::move(target)),
        sample_rate_(sample_rate),
        time_(&time),
        wakeup_(std::move(wakeup)) {}

  // Counts CLOCK_LATE_BLOCKS when a tick finds less than one block queued, but only once the
  // clock has had to wait: the fill-up at start is not late.
  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override;
  std::uint32_t sample_rate() const noexcept override { return sample_rate_; }

  bool waited() const noexcept { return waited_; }
  // Frames queued for the device now (a cell below zero counts as none).
  std::int64_t queued() const noexcept { return std::max<std::int64_t>(fill_->load(std::memory_order_relaxed), 0); }

 private:
  Cell fill_;
  Cell target_;
  std::uint32_t sample_rate_;
  bool waited_ = false;  // stays set once set
  TimeSource* time_;
  std::shared_ptr<const Wakeup> wakeup_;
};

}  // namespace tavrin::audio::clock
