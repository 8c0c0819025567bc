/*
 * Counts workers in a state shared by the group and its Worker handles, and wakes the queued
 * waiters when the count drops to zero.
 */
#include "runtime/wait_group.h"

namespace tavrin::runtime {

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

WaitGroup::Worker WaitGroup::worker() {
  std::lock_guard lock(state_->mutex);
  ++state_->workers;
  return Worker(state_);
}

std::size_t WaitGroup::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

boost::asio::awaitable<std::expected<void, Errc>> WaitGroup::wait() const {
  auto& s = *state_;
  auto ready = [&s] { return s.workers == 0; };
  // Passing state_ keeps the mutex and the list alive while the waiter is queued, even if the
  // group is destroyed.
  const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.waiters, ready);
  if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
  co_return std::expected<void, Errc>{};
}

WaitGroup::Worker& WaitGroup::Worker::operator=(Worker&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

WaitGroup::Worker::~Worker() { release(); }

void WaitGroup::Worker::release() noexcept {
  // A moved-from Worker has no state and counts for nothing. state_ stays set after a release, so
  // callers must replace or destroy it at once.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->workers == 0) state_->waiters.wake_all();
}

}  // namespace tavrin::runtime
