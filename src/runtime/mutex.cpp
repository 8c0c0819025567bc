#include "runtime/mutex.h"

namespace tavrin::runtime::detail {

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() {
  std::lock_guard lock(mutex_);
  // Hand the lock straight to the oldest waiter: locked_ stays true.
  if (!waiters_.wake_one(Wake::Handed)) locked_ = false;
}

boost::asio::awaitable<Wake> MutexCore::lock(std::shared_ptr<MutexCore> self) {
  auto acquire = [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  };
  co_return co_await suspend(std::move(self), mutex_, waiters_, acquire);
}

void MutexCore::blocking_lock() {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  block(lock, waiters_);  // woken only by a hand-over
}

}  // namespace tavrin::runtime::detail
