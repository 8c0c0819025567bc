#pragma once

#include <cstdint>
#include <optional>

#include "audio/clock/clock_source.h"
#include "audio/clock/time_source.h"

namespace tavrin::audio::clock {

// Paces an output by the monotonic clock: one tick per block period, slept to an absolute
// deadline. A tick served late by at most the maximum catch-up keeps the schedule (the missed
// blocks follow back to back); a later one re-anchors the schedule at the moment it was served.
class SystemClockTicker final : public ClockSource {
 public:
  // A tick this late or later is counted in CLOCK_LATE_BLOCKS and CLOCK_LATE_MAX_US.
  static constexpr Nanos LATE_THRESHOLD = std::chrono::milliseconds(2);

  // 1024 × 10^9 / rate nanoseconds, integer division; a rate of 0 counts as 1.
  static constexpr Nanos period_for(std::uint32_t sample_rate) noexcept {
    return Nanos(
        static_cast<Nanos::rep>(std::uint64_t{BLOCK_FRAMES} * 1'000'000'000 / (sample_rate == 0 ? 1 : sample_rate)));
  }

  SystemClockTicker(std::uint32_t sample_rate, Nanos max_catch_up, TimeSource& time = real_time()) noexcept
      : period_(period_for(sample_rate)), max_catch_up_(max_catch_up), sample_rate_(sample_rate), time_(&time) {}

  bool wait_for_tick(const std::atomic<bool>& stop) noexcept override;
  std::uint32_t sample_rate() const noexcept override { return sample_rate_; }

  // The tick due next, taken without waiting when it fell due by `at`: what a stop at `at` still
  // owes its output, which a thread that fell behind would have served back to back.
  bool take_tick_due_by(Instant at) noexcept {
    if (!deadline_ || *deadline_ > at) return false;
    *deadline_ += period_;
    return true;
  }

  Nanos period() const noexcept { return period_; }
  // How late a tick may be served and still keep the schedule; Nanos::max(): however late.
  Nanos max_catch_up() const noexcept { return max_catch_up_; }
  void set_max_catch_up(Nanos max_catch_up) noexcept { max_catch_up_ = max_catch_up; }
  std::optional<Instant> deadline() const noexcept { return deadline_; }

 private:
  Nanos period_;
  Nanos max_catch_up_;
  std::optional<Instant> deadline_;  // next tick; none before the first
  std::uint32_t sample_rate_;
  TimeSource* time_;
};

}  // namespace tavrin::audio::clock
