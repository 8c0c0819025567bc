#pragma once

// A one-shot reply slot: one value from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = runtime::oneshot<Result>();
//
// OneshotSender::send never waits and may be called from any thread; it hands the value back
// when the receiver is gone. Destroying the sender unsent closes the slot. The receiver waits
// with recv() in a coroutine, or with blocking_recv()/blocking_recv_for() on a plain thread:
// the audio control thread answers every command through one, and its requesters wait a bounded
// time on the blocking pool. Cancellation: a cancelled recv() returns Errc::Aborted and leaves a value
// that arrived meanwhile in place for the next recv().

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::runtime {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;       // guarded by mutex
  bool sender_alive = true;     // guarded by mutex
  bool receiver_alive = true;   // guarded by mutex
  WaitList waiters;             // the receiver
  bool ready() const { return value.has_value() || !sender_alive; }
};
}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Consumes the sender; the value comes back when the receiver is gone (or a value was sent).
  std::expected<void, T> send(T value) && {
    auto s = std::move(state_);
    if (!s) return std::unexpected(std::move(value));
    std::lock_guard lock(s->mutex);
    s->sender_alive = false;
    if (!s->receiver_alive || s->value) return std::unexpected(std::move(value));
    s->value.emplace(std::move(value));
    s->waiters.wake_all();
    return {};
  }

  // Whether the receiver has gone: an answer now would be lost.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value; Closed when the sender went away without sending (or it was taken already).
  boost::asio::awaitable<std::expected<T, Errc>> recv() {
    auto& s = *state_;
    for (bool woken = false;; woken = true) {
      if (woken && detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::unexpected(Errc::Aborted);
      if (auto v = try_recv(); v || v.error() == Errc::Closed) co_return v;
      auto ready = [&s] { return s.ready(); };
      const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.waiters, ready);
      if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
    }
  }

  // Empty while the sender still may send.
  std::expected<T, Errc> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Plain threads only.
  std::expected<T, Errc> blocking_recv() { return blocking_recv_until(std::nullopt); }
  template <typename Rep, typename Period>
  std::expected<T, Errc> blocking_recv_for(std::chrono::duration<Rep, Period> limit) {
    return blocking_recv_until(std::chrono::steady_clock::now() + limit);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::expected<T, Errc> take_locked() {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    return std::unexpected(state_->sender_alive ? Errc::Empty : Errc::Closed);
  }

  std::expected<T, Errc> blocking_recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    while (!state_->ready()) {
      if (!detail::block(lock, state_->waiters, deadline)) return std::unexpected(Errc::TimedOut);
    }
    return take_locked();
  }

  void release() noexcept {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tavrin::runtime
