#pragma once

// Multi-producer single-consumer channels, bounded or unbounded, in FIFO order.
//
//   auto [tx, rx] = runtime::channel<Command>(1);   // capacity 1: a sender waits for room
//   auto [tx, rx] = runtime::unbounded_channel<Event>();
//
// Senders are copyable handles; when the last one is destroyed the receiver sees Errc::Closed
// once the buffer is drained. The receiver is a single move-only handle: close() refuses further
// sends but keeps what is buffered (drain it with recv/try_recv); destroying it drops the buffer
// and fails every waiting and later send with Errc::Closed.
//
// Who may call what: send()/recv() from runtime coroutines; try_send()/try_recv() from any thread;
// blocking_send()/blocking_recv() from plain threads only (never a runtime worker): the audio
// control thread serves its unbounded command channel with blocking_recv().
// Cancellation: a cancelled send() returns its value inside the error; a cancelled recv()
// returns Errc::Aborted and takes nothing, so a value that arrives while a recv loses a race stays
// in the channel for the next recv.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::runtime {

template <typename T>
class Sender;

// A send that did not happen: why, and the value handed back.
template <typename T>
struct SendError {
  Errc reason;  // Closed, Full (try_send) or Aborted
  T value;
};

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;            // guarded by mutex
  const std::size_t capacity;
  std::size_t senders = 1;        // guarded by mutex
  bool receiver_alive = true;     // guarded by mutex
  bool closed = false;            // guarded by mutex: set by Receiver::close or its destruction
  WaitList receiver_waiters;      // at most the one receiver
  WaitList sender_waiters;        // senders waiting for room

  bool refuses_sends() const { return closed || !receiver_alive; }
  bool has_room() const { return queue.size() < capacity; }
  bool recv_ready() const { return !queue.empty() || senders == 0 || closed; }
};
}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; fails with Closed (receiver closed or gone) or Aborted.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto& s = *state_;
    for (bool woken = false;; woken = true) {
      if (woken && detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        pass_on_room();
        co_return std::unexpected(SendError<T>{Errc::Aborted, std::move(value)});
      }
      {
        std::lock_guard lock(s.mutex);
        if (s.refuses_sends()) co_return std::unexpected(SendError<T>{Errc::Closed, std::move(value)});
        if (s.has_room()) {
          s.queue.push_back(std::move(value));
          s.receiver_waiters.wake_one();
          co_return std::expected<void, SendError<T>>{};
        }
      }
      auto ready = [&s] { return s.refuses_sends() || s.has_room(); };
      const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.sender_waiters, ready);
      if (how == detail::Wake::Aborted) co_return std::unexpected(SendError<T>{Errc::Aborted, std::move(value)});
    }
  }

  // Never waits: Full or Closed hand the value back.
  std::expected<void, SendError<T>> try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->refuses_sends()) return std::unexpected(SendError<T>{Errc::Closed, std::move(value)});
    if (!state_->has_room()) return std::unexpected(SendError<T>{Errc::Full, std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->receiver_waiters.wake_one();
    return {};
  }

  // Plain threads only.
  std::expected<void, SendError<T>> blocking_send(T value) const {
    std::unique_lock lock(state_->mutex);
    while (!state_->refuses_sends() && !state_->has_room()) detail::block(lock, state_->sender_waiters);
    if (state_->refuses_sends()) return std::unexpected(SendError<T>{Errc::Closed, std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->receiver_waiters.wake_one();
    return {};
  }

  // Whether sends are refused now (the receiver closed or is gone).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->refuses_sends();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // A woken sender that gives up hands its turn to the next one.
  void pass_on_room() {
    std::lock_guard lock(state_->mutex);
    if (state_->has_room() || state_->refuses_sends()) state_->sender_waiters.wake_one();
  }

  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; Closed once every sender is gone (or close() was called) and the buffer is
  // drained; Aborted when cancelled.
  boost::asio::awaitable<std::expected<T, Errc>> recv() {
    auto& s = *state_;
    for (bool woken = false;; woken = true) {
      if (woken && detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::unexpected(Errc::Aborted);
      if (auto v = take(); v || v.error() == Errc::Closed) co_return v;
      auto ready = [&s] { return s.recv_ready(); };
      const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.receiver_waiters, ready);
      if (how == detail::Wake::Aborted) co_return std::unexpected(Errc::Aborted);
    }
  }

  // Empty or Closed when nothing is there.
  std::expected<T, Errc> try_recv() { return take(); }

  // Plain threads only. With a time limit: TimedOut when it passes first.
  std::expected<T, Errc> blocking_recv() { return blocking_recv_until(std::nullopt); }
  template <typename Rep, typename Period>
  std::expected<T, Errc> blocking_recv_for(std::chrono::duration<Rep, Period> limit) {
    return blocking_recv_until(std::chrono::steady_clock::now() + limit);
  }

  // Refuses further sends and wakes waiting senders; buffered values stay receivable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->sender_waiters.wake_all();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<T, Errc> take() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }
  std::expected<T, Errc> take_locked() {
    auto& s = *state_;
    if (!s.queue.empty()) {
      T v = std::move(s.queue.front());
      s.queue.pop_front();
      s.sender_waiters.wake_one();
      return v;
    }
    return std::unexpected(s.senders == 0 || s.closed ? Errc::Closed : Errc::Empty);
  }

  std::expected<T, Errc> blocking_recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    while (!state_->recv_ready()) {
      if (!detail::block(lock, state_->receiver_waiters, deadline)) return std::unexpected(Errc::TimedOut);
    }
    return take_locked();
  }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->sender_waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity < 1 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace tavrin::runtime
