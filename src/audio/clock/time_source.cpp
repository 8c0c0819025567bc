/*
 * Implements the time source on the system's steady clock: relative sleeps become absolute ones,
 * and the two interruptible sleeps wait on a futex through StopSignal and Wakeup.
 */
#include "audio/clock/time_source.h"

#include <cerrno>
#include <ctime>

namespace tavrin::audio::clock {
namespace {

// Needs a count of zero or more, as a negative remainder is no valid nanosecond field;
// 1'500'000'000 gives 1 s and 500'000'000 ns.
timespec to_timespec(Nanos since_epoch) noexcept {
  const auto count = since_epoch.count();
  return timespec{static_cast<time_t>(count / 1'000'000'000), static_cast<long>(count % 1'000'000'000)};
}

class RealTime final : public TimeSource {
 public:
  Instant now() noexcept override { return std::chrono::steady_clock::now(); }

  void sleep_for(Nanos duration) noexcept override {
    if (duration <= Nanos::zero()) return;
    sleep_until(now() + duration);
  }

  // Absolute sleeps do not drift when a signal interrupts them and the call is repeated.
  void sleep_until(Instant deadline) noexcept override {
    static_assert(std::chrono::steady_clock::is_steady);
    const timespec at = to_timespec(deadline.time_since_epoch());
    // Only an interruption repeats the sleep; any other result ends the loop.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }

  // The answer of wait_for is dropped, so a caller has to look at the stop itself.
  void sleep_unless_stopped(Nanos duration, StopSignal& stop) noexcept override {
    if (duration > Nanos::zero()) (void)stop.wait_for(duration);
  }

  // Waits once, so a signal can end it before the timeout or a new generation.
  void sleep_unless_woken(Nanos duration, const Wakeup& wakeup, std::uint32_t seen) noexcept override {
    wakeup.wait(seen, duration);
  }
};

}  // namespace

// Built on the first call and shared by all callers afterwards.
TimeSource& real_time() noexcept {
  static RealTime time;
  return time;
}

}  // namespace tavrin::audio::clock
