#pragma once

// A broadcast channel: every receiver sees every value sent after it subscribed, as copies.
// The buffer keeps the last `capacity` values; a receiver that falls further behind gets
// Errc::Lagged once (with the number of values it missed) and continues from the oldest kept.
//
//   auto [tx, rx] = runtime::broadcast<std::monostate>(1);   // a "closed" notification
//
// Senders are copyable; when the last one is destroyed every receiver sees Errc::Closed after
// taking what is left for it, which is how "drop the sender to wake every holder" works.
// send() never waits (any thread) and hands the value back when no receiver exists.
// recv() from runtime coroutines; a cancelled recv() returns Errc::Aborted and takes nothing.

#include "runtime/errc.h"
#include "runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::runtime {

struct BroadcastRecvError {
  Errc reason;               // Closed, Empty (try_recv), Lagged or Aborted
  std::uint64_t skipped = 0; // with Lagged: how many values were missed
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : slots(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> slots;  // guarded by mutex; value n sits at n % size
  std::uint64_t next = 0;               // guarded by mutex: sequence number of the next value
  std::size_t senders = 1;              // guarded by mutex
  std::size_t receivers = 1;            // guarded by mutex
  WaitList waiters;                     // every waiting receiver

  std::uint64_t oldest() const { return next > slots.size() ? next - slots.size() : 0; }
};
}  // namespace detail

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto& s = *state_;
    for (bool woken = false;; woken = true) {
      if (woken && detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::unexpected(BroadcastRecvError{Errc::Aborted});
      if (auto v = try_recv(); v || v.error().reason != Errc::Empty) co_return v;
      auto ready = [this] { return pos_ != state_->next || state_->senders == 0; };
      const detail::Wake how = co_await detail::suspend(state_, s.mutex, s.waiters, ready);
      if (how == detail::Wake::Aborted) co_return std::unexpected(BroadcastRecvError{Errc::Aborted});
    }
  }

  std::expected<T, BroadcastRecvError> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (pos_ < s.oldest()) {
      const std::uint64_t skipped = s.oldest() - pos_;
      pos_ = s.oldest();
      return std::unexpected(BroadcastRecvError{Errc::Lagged, skipped});
    }
    if (pos_ < s.next) {
      T v = *s.slots[static_cast<std::size_t>(pos_ % s.slots.size())];
      ++pos_;
      return v;
    }
    return std::unexpected(BroadcastRecvError{s.senders == 0 ? Errc::Closed : Errc::Empty});
  }

  // A new receiver that starts at the next value sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver::subscribe(state_); }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : state_(std::move(s)), pos_(pos) {}
  static BroadcastReceiver subscribe(const std::shared_ptr<detail::BroadcastState<T>>& s) {
    std::lock_guard lock(s->mutex);
    ++s->receivers;
    return BroadcastReceiver(s, s->next);
  }
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_;  // sequence number of the next value this receiver takes
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // The number of receivers that will see the value; the value back when there are none.
  std::expected<std::size_t, T> send(T value) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return std::unexpected(std::move(value));
    s.slots[static_cast<std::size_t>(s.next % s.slots.size())] = std::move(value);
    ++s.next;
    s.waiters.wake_all();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>::subscribe(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// capacity must be at least 1.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity < 1 ? 1 : capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace tavrin::runtime
