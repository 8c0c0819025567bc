#pragma once

// An asynchronous mutex over a value, held across waits (tokio-style). Fair: the lock is handed
// to waiters in arrival order, and try_lock never barges past a queued waiter.
//
// Who may call what:
//   lock()          from a runtime coroutine; suspends until the lock is handed over.
//   try_lock()      from any thread, never waits (for the audio or shell side: it only tries).
//   blocking_lock() from a plain thread only, never from a runtime worker.
// Cancellation: a lock() that is cancelled while queued returns Errc::Aborted and leaves the
// queue; one that was already handed the lock returns the guard (its destruction unlocks).
// The guard may be released on any thread. A guard must not outlive its mutex; share the mutex
// itself through a std::shared_ptr.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::runtime {

namespace detail {
class MutexCore {
 public:
  bool try_lock();
  void unlock();
  // Wake::Handed: the caller owns the lock; Wake::Aborted: it does not.
  boost::asio::awaitable<Wake> lock(std::shared_ptr<MutexCore> self);
  void blocking_lock();

 private:
  std::mutex mutex_;
  bool locked_ = false;  // guarded by mutex_
  WaitList waiters_;     // guarded by mutex_
};
}  // namespace detail

template <typename T>
class Mutex;

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      release();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { release(); }

  T& operator*() const noexcept { return mutex_->value_; }
  T* operator->() const noexcept { return &mutex_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) noexcept : mutex_(m) {}
  void release() noexcept {
    if (mutex_) std::exchange(mutex_, nullptr)->core_->unlock();
  }
  Mutex<T>* mutex_;
};

template <typename T>
class Mutex {
 public:
  template <typename... A>
  explicit Mutex(A&&... args) : core_(std::make_shared<detail::MutexCore>()), value_(std::forward<A>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<std::expected<MutexGuard<T>, Errc>> lock() {
    if (core_->try_lock()) co_return MutexGuard<T>(this);
    const detail::Wake how = co_await core_->lock(core_);
    if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
    co_return MutexGuard<T>(this);
  }

  std::optional<MutexGuard<T>> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

  MutexGuard<T> blocking_lock() {
    core_->blocking_lock();
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  std::shared_ptr<detail::MutexCore> core_;
  T value_;
};

// Locks `m` for a task whose lock can fail only by the task's own cancellation: that unwinds it.
template <typename T>
boost::asio::awaitable<MutexGuard<T>> locked(Mutex<T>& m) {
  auto g = co_await m.lock();
  if (!g) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*g);
}

}  // namespace tavrin::runtime
