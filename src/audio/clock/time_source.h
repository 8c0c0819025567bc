#pragma once

// The monotonic clock and the sleeps that pace the output workers, behind one small interface
// so that tests can run a worker on fake time.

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
};

// The process's monotonic clock (CLOCK_MONOTONIC) and absolute-deadline sleeps on it.
TimeSource& real_time() noexcept;

}  // namespace tavrin::audio::clock
