/*
 * Shares one flag and one wait list among all copies of a token: cancel() sets the flag and wakes
 * the waiters, and cancelled() suspends until the flag is set or the wait itself is aborted.
 */
#include "runtime/cancel_token.h"

namespace tavrin::runtime {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::lock_guard lock(state_->mutex);
  // Release pairs with the acquire in is_cancelled(), which takes no lock: a poller that sees true
  // also sees what was written before cancel().
  state_->cancelled.store(true, std::memory_order_release);
  state_->waiters.wake_all();
}

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<std::expected<void, Errc>> CancelToken::cancelled() const {
  auto& s = *state_;
  auto ready = [&s] { return s.cancelled.load(std::memory_order_relaxed); };
  const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.waiters, ready);
  if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
  co_return std::expected<void, Errc>{};
}

}  // namespace tavrin::runtime
