/*
 * Builds sleeps on a steady_timer and turns a timer error, such as cancellation, into
 * Errc::Aborted. Interval sits on top of sleep_until() and keeps its next due instant between
 * ticks.
 */
#include "runtime/time.h"

#include "runtime/wait_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::runtime {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, Errc>> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  const detail::IoWait waiting;
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Errc::Aborted);
  co_return std::expected<void, Errc>{};
}

asio::awaitable<std::expected<void, Errc>> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

asio::awaitable<void> sleep_until_cancelled() { (void)co_await sleep(std::chrono::hours(24 * 365)); }

Interval::Interval(Clock::duration period) : Interval(Clock::now(), period) {}
// A period of zero or less becomes one clock tick, because tick() divides by it.
Interval::Interval(Clock::time_point start, Clock::duration period)
    : next_(start), period_(period > Clock::duration::zero() ? period : Clock::duration(1)) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

asio::awaitable<std::expected<Clock::time_point, Errc>> Interval::tick() {
  const Clock::time_point due = next_;
  if (Clock::now() < due) {
    // An aborted wait leaves next_ alone, so the same tick is still due on the next call.
    if (auto slept = co_await sleep_until(due); !slept) co_return std::unexpected(slept.error());
  }
  const auto now = Clock::now();
  next_ = due + period_;
  // With due 0, period 50 and now 525, next_ is 50 and gains (475 / 50 + 1) * 50 = 500, giving
  // 550. The + 1 keeps the result after now even when now lies on the grid.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace tavrin::runtime
