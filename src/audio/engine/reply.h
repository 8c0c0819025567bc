#pragma once

// One-slot reply of one control request: the control thread answers exactly once through the
// sender, which never waits (the slot has room whether or not anyone still waits); the
// requester waits on the receiver for a bounded time. A sender dropped without an answer closes
// the slot, which the waiting side sees at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio::engine {

namespace detail {
template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;     // guarded by mutex
  bool sender_open = true;    // guarded by mutex
  bool receiver_open = true;  // guarded by mutex
};
}  // namespace detail

enum class ReplyFailure : std::uint8_t {
  TimedOut,  // no answer within the wait
  Closed,    // the sender went away without answering
};

template <typename T>
class ReplySender;
template <typename T>
class ReplyReceiver;
template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot();

template <typename T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Answers; a second answer is ignored. False when nobody waits any more (the answer is
  // dropped, the work it reports stays done).
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    const bool waited = state_->receiver_open && state_->sender_open;
    if (waited) state_->value.emplace(std::move(value));
    state_->sender_open = false;
    lock.unlock();
    state_->ready.notify_all();
    state_.reset();
    return waited;
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;  // null once answered or moved from
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
  }

  // The answer, waiting at most `timeout` for it.
  std::expected<T, ReplyFailure> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const bool settled =
        state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value() || !state_->sender_open; });
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(settled ? ReplyFailure::Closed : ReplyFailure::TimedOut);
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tavrin::audio::engine
