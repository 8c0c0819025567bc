#pragma once

// The monotonic clock and the sleeps that pace the output workers, behind one small interface
// so that tests can run a worker on fake time.

#include "audio/clock/stop_signal.h"
#include "audio/clock/wakeup.h"
#include <chrono>

namespace tavrin::audio::clock {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() noexcept = 0;
  virtual void sleep_for(Nanos duration) noexcept = 0;
  // Returns at `deadline` or later; at once when it has passed.
  virtual void sleep_until(Instant deadline) noexcept = 0;
  // Sleeps `duration`, or less when `stop` is requested meanwhile. A time source that cannot be
  // woken (a test's fake) sleeps the whole duration.
  virtual void sleep_unless_stopped(Nanos duration, StopSignal& stop) noexcept {
    (void)stop;
    sleep_for(duration);
  }
  // Sleeps `duration`, or less once `wakeup` has moved past generation `seen`. A time source
  // that cannot be woken (a test's fake) sleeps the whole duration.
  virtual void sleep_unless_woken(Nanos duration, const Wakeup& wakeup, std::uint32_t seen) noexcept {
    (void)wakeup;
    (void)seen;
    sleep_for(duration);
  }
};

// The process's monotonic clock (CLOCK_MONOTONIC) and absolute-deadline sleeps on it.
TimeSource& real_time() noexcept;

}  // namespace tavrin::audio::clock
