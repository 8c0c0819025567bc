/*
 * Queues waiters in an intrusive list and wakes them, whether they are coroutines or blocked
 * threads. suspend() and block() add a waiter under the owner's mutex; whoever unlinks it, a
 * waker, a cancellation or a timeout, decides its outcome. Coroutine waiters finish through a post
 * to their executor, threads through a condition variable. Two process-wide counters track queued
 * waiters and I/O waits.
 */
#include "runtime/wait_list.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tavrin::runtime::detail {

namespace asio = boost::asio;

namespace {
std::atomic<std::size_t> queued_total{0};
}  // namespace

std::size_t queued_waiters() noexcept { return queued_total.load(std::memory_order_acquire); }

namespace {
std::atomic<std::size_t> io_wait_total{0};
}  // namespace

std::size_t io_waits() noexcept { return io_wait_total.load(std::memory_order_acquire); }
IoWait::IoWait() noexcept { io_wait_total.fetch_add(1, std::memory_order_release); }
IoWait::~IoWait() { io_wait_total.fetch_sub(1, std::memory_order_release); }

// The list has no lock of its own: the caller holds the mutex that guards it, here and in remove()
// and the wake functions.
void WaitList::push_back(Waiter* w) noexcept {
  queued_total.fetch_add(1, std::memory_order_release);
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_) tail_->next_ = w;
  else head_ = w;
  tail_ = w;
  w->linked_ = true;
}

bool WaitList::remove(Waiter* w) noexcept {
  // The linked flag settles the race between a wake-up and a cancellation: the first to unlink the
  // waiter gets true, and the other leaves it alone.
  if (!w->linked_) return false;
  if (w->prev_) w->prev_->next_ = w->next_;
  else head_ = w->next_;
  if (w->next_) w->next_->prev_ = w->prev_;
  else tail_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
  w->linked_ = false;
  queued_total.fetch_sub(1, std::memory_order_release);
  return true;
}

bool WaitList::wake_one(Wake how) noexcept {
  Waiter* w = head_;
  if (!w) return false;
  // Unlinking comes before wake(), because after it the waiter may already be completing on
  // another thread and be deleted.
  remove(w);
  w->wake(how);
  return true;
}

void WaitList::wake_all(Wake how) noexcept {
  while (wake_one(how)) {
  }
}

namespace {

using Handler = asio::any_completion_handler<void(Wake)>;

// Owned by itself from the moment it is queued until its handler has been called.
class AsyncWaiter final : public Waiter {
 public:
  AsyncWaiter(Handler handler, asio::any_io_executor executor, std::shared_ptr<void> keepalive, std::mutex& mutex,
              WaitList& list)
      : handler_(std::move(handler)),
        executor_(std::move(executor)),
        keepalive_(std::move(keepalive)),
        mutex_(mutex),
        list_(list) {}

  // Runs on the waiter's own executor (the slot is emitted there).
  void on_cancel() {
    {
      std::lock_guard lock(mutex_);
      // A waker has already posted the completion in this case; posting another would complete the
      // waiter twice.
      if (!list_.remove(this)) return;  // already woken: the wake-up stands
    }
    post_completion(Wake::Aborted);
  }

  static void start(AsyncWaiter* w) {
    auto slot = asio::get_associated_cancellation_slot(w->handler_);
    if (slot.is_connected()) {
      // The raw pointer is good for as long as the handler is installed, since complete() clears
      // the slot before it deletes the waiter.
      slot.assign([w](asio::cancellation_type_t) { w->on_cancel(); });
    }
  }

 private:
  void wake(Wake how) noexcept override { post_completion(how); }

  // The handler's own executor is the coroutine's, `executor_`: posting there runs it in place.
  void post_completion(Wake how) noexcept {
    asio::post(executor_, [this, how] { complete(how); });
  }

  void complete(Wake how) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    // The handler and the keepalive move to locals because the waiter is deleted before the
    // handler runs. The keepalive lasts until the handler returns, so the resumed coroutine cannot
    // be left without the owner's state in the meantime.
    Handler h = std::move(handler_);
    std::shared_ptr<void> keep = std::move(keepalive_);
    delete this;
    std::move(h)(how);
  }

  Handler handler_;
  asio::any_io_executor executor_;
  std::shared_ptr<void> keepalive_;
  std::mutex& mutex_;
  WaitList& list_;
};

class ThreadWaiter final : public Waiter {
 public:
  explicit ThreadWaiter(std::condition_variable& cv) : cv_(cv) {}
  std::optional<Wake> how;

 private:
  void wake(Wake w) noexcept override {
    // Written under the mutex that block() holds when it tests its predicate, so the waiting
    // thread cannot miss it.
    how = w;
    cv_.notify_all();
  }
  std::condition_variable& cv_;
};

}  // namespace

asio::awaitable<Wake> suspend(std::shared_ptr<void> keepalive, std::mutex& mutex, WaitList& list, ReadyFn ready) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto init = [&](Handler handler) {
    // Testing ready() and queueing happen under one lock; a wake-up between the two would
    // otherwise find no waiter and be lost.
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      // The handler must not be called from within the initiation, so even the ready case goes
      // through the executor.
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(Wake::Handed); });
      return;
    }
    auto* w = new AsyncWaiter(std::move(handler), executor, std::move(keepalive), mutex, list);
    list.push_back(w);
    // The completion of `w` can only run on this strand, after this initiation returns, so the
    // slot is hooked before anything can clear it.
    AsyncWaiter::start(w);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(init, asio::use_awaitable);
}

std::optional<Wake> block(std::unique_lock<std::mutex>& lock, WaitList& list,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::condition_variable cv;
  // The waiter lives on this stack frame, so it must be off the list before the function returns:
  // a waker unlinks it, or the timeout path does.
  ThreadWaiter w(cv);
  list.push_back(&w);
  if (!deadline) {
    cv.wait(lock, [&] { return w.how.has_value(); });
    return w.how;
  }
  // The predicate is tested once more at the deadline, so a wake-up that arrives together with the
  // timeout still counts.
  if (cv.wait_until(lock, *deadline, [&] { return w.how.has_value(); })) return w.how;
  list.remove(&w);
  return std::nullopt;
}

}  // namespace tavrin::runtime::detail
