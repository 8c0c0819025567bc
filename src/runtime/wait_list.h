#pragma once

// The one suspension mechanism behind every primitive of the runtime: a FIFO of waiters guarded
// by the owning primitive's std::mutex. A coroutine waiter is completed by posting to its own
// executor (a strand), so wakers on any thread never run foreign code under the lock; a plain
// thread waits on a condition variable tied to the same mutex.
//
// Cancellation: a coroutine waiter hooks its operation's cancellation slot. The slot handler runs
// on the waiter's strand, takes the owner's lock and, if the waiter is still queued, unlinks it
// and completes it with Wake::Aborted. A waiter already woken keeps its wake-up; the primitive
// then decides (after checking cancelled()) whether to consume or to pass the wake on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrin::runtime::detail {

enum class Wake : std::uint8_t {
  Woken,    // the state changed: check again
  Handed,   // the waker handed this waiter something (a lock, a permit): it now owns it
  Aborted,  // cancelled while queued
};

class WaitList;

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

 private:
  friend class WaitList;
  // Called once, with the owner's lock held, after the waiter was unlinked.
  virtual void wake(Wake how) noexcept = 0;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
};

// Intrusive FIFO; every member is called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(Waiter* w) noexcept;
  // False when `w` was no longer queued (already woken).
  bool remove(Waiter* w) noexcept;
  // Wakes the oldest waiter; false when there is none.
  bool wake_one(Wake how = Wake::Woken) noexcept;
  void wake_all(Wake how = Wake::Woken) noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Waiters queued on every list of the process: how a test knows a task has reached its wait.
std::size_t queued_waiters() noexcept;

// Timer and socket waits in progress in the process (sleeps, socket receives), which no list
// holds: with queued_waiters(), how a test knows a task has reached such a wait. An IoWait
// counts one for its lifetime, from just before the operation starts until it has ended.
std::size_t io_waits() noexcept;
class IoWait {
 public:
  IoWait() noexcept;
  ~IoWait();
  IoWait(const IoWait&) = delete;
  IoWait& operator=(const IoWait&) = delete;
};

// A predicate evaluated under the owner's lock; it may change the owner's state (take a lock,
// a permit) when it returns true. Valid only for the duration of the call it is passed to.
class ReadyFn {
 public:
  template <typename F>
  ReadyFn(F& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

// Suspends the calling coroutine until a waker picks it from `list` or its operation is
// cancelled. `ready` is evaluated under `mutex` first: when true, the coroutine resumes at once
// with Wake::Handed. `keepalive` holds the owner (mutex and list) while the waiter is queued.
boost::asio::awaitable<Wake> suspend(std::shared_ptr<void> keepalive, std::mutex& mutex, WaitList& list,
                                     ReadyFn ready);

// Blocks the calling plain thread (never a runtime worker) until woken or until `deadline`.
// `lock` holds the owner's mutex and is held again on return. nullopt: the deadline passed.
std::optional<Wake> block(std::unique_lock<std::mutex>& lock, WaitList& list,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether the calling coroutine's operation has been asked to cancel, from
//   detail::cancelled(co_await boost::asio::this_coro::cancellation_state)
// (that co_await never throws; awaiting another coroutine would, once cancelled). Primitives check
// it after a wake-up before they consume anything, so an operation that lost a race leaves the
// value behind, and one that was handed something passes it on.
inline bool cancelled(const boost::asio::cancellation_state& s) noexcept {
  return s.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tavrin::runtime::detail
