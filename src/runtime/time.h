#pragma once

// Sleeps and intervals on the runtime's monotonic clock (std::chrono::steady_clock), for runtime
// coroutines. A cancelled sleep or tick returns Errc::Aborted at once.

#include "runtime/errc.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>

namespace tavrin::runtime {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<std::expected<void, Errc>> sleep(Clock::duration d);
boost::asio::awaitable<std::expected<void, Errc>> sleep_until(Clock::time_point t);
// The branch of a race that must not win: a year's sleep, which in practice ends only when the
// race cancels it.
boost::asio::awaitable<void> sleep_until_cancelled();

// Ticks at start, start + period, start + 2·period, ... The first tick() completes at once.
// A tick that comes late does not bunch up: missed ticks are skipped and the next one is the
// first point of the grid after now. Used by one task at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period);
  Interval(Clock::time_point start, Clock::duration period);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // The scheduled instant of the tick that completed.
  boost::asio::awaitable<std::expected<Clock::time_point, Errc>> tick();
  // The next tick comes one period from now.
  void reset();
  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace tavrin::runtime
