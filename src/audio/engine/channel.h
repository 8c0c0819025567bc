#pragma once

// The command channel of the "audio" control thread: unbounded, first in first out, any number
// of senders on any threads, one receiver. Plain blocking: the control thread is an ordinary
// thread and the IPC side waits on the blocking pool.
//
// Closing: the receiver learns that every sender is gone (recv() gives none once the queue is
// empty); senders learn that the receiver is gone (send() hands the message back). When the
// receiver closes, the messages still queued are dropped on the closing thread, which closes
// their reply slots.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio::engine {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 1;     // guarded by mutex
  bool receiver_open = true;   // guarded by mutex
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

// A sending end. Copies are further senders of the same channel.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `message` behind every message sent before it; never waits. When the receiver is
  // gone, the message comes back unsent.
  std::expected<void, T> send(T message) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) {
      lock.unlock();
      return std::unexpected(std::move(message));
    }
    state_->queue.push_back(std::move(message));
    lock.unlock();
    state_->ready.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

// The receiving end: one owner, one thread.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message, waiting for one; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
  }

  // Refuses further sends and drops what is queued. Also done by the destructor.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->queue);
    }
    // `dropped` ends here, outside the lock: the messages' own destructors may take locks.
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;  // null once moved from
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrin::audio::engine
