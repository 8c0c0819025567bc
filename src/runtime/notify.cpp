/*
 * Waiters queue in the shared State, whose mutex lets notify_one() choose in one step between
 * waking one and storing the permit.
 */
#include "runtime/notify.h"

namespace tavrin::runtime {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.wake_one(detail::Wake::Handed)) state_->permit = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(detail::Wake::Woken);
}

boost::asio::awaitable<std::expected<void, Errc>> Notify::notified() {
  auto& s = *state_;
  auto take_permit = [&s] {
    if (!s.permit) return false;
    s.permit = false;
    return true;
  };
  const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.waiters, take_permit);
  if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    // Handed means notify_one() spent its signal on this waiter, so it is sent again; a Woken from
    // notify_waiters() is owed to nobody else.
    if (how == detail::Wake::Handed) notify_one();
    co_return std::unexpected(Errc::Aborted);
  }
  co_return std::expected<void, Errc>{};
}

}  // namespace tavrin::runtime
