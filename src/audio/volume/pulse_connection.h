#pragma once

// One libpulse connection, owned by one operation: a threaded main loop (with its own event
// thread) and a context on it, both released when the connection ends. Every call into the
// library made from outside the event thread takes the main loop's lock, as libpulse requires.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio::volume::pulse {

// How long the context may take to become ready, and how long any one request may take.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{3000};
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{3000};
inline constexpr std::chrono::milliseconds STATE_POLL{5};
inline constexpr std::chrono::milliseconds REQUEST_POLL{2};

// Where a library callback leaves a request's result for the operation that sent it.
template <typename T>
class ResultSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

class Connection {
 public:
  // Connects a context named "tavrin" to the default server and waits until it is ready: none
  // when any step fails, the context fails or CONNECT_LIMIT passes first.
  static std::unique_ptr<Connection> open();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Disconnects, stops the event thread, releases context and main loop.
  ~Connection();

  // Held around every call into the library while the event thread runs.
  class Lock {
   public:
    explicit Lock(const Connection& c) noexcept : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const noexcept { return context_; }
  // Polled under the lock.
  pa_context_state_t state() const;

  // Waits for a request sent under the lock: true when it is done within REQUEST_LIMIT. A
  // request still pending at the limit is cancelled, so its callback never runs after this
  // returns. Takes the caller's reference; a null request (the library refused it) is false.
  bool wait(pa_operation* operation) const;

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace tavrin::audio::volume::pulse
