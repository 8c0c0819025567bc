#pragma once

// A stop request that a sleeping thread hears at once: the owner calls request(), the thread
// waits in wait_for() (or through TimeSource::sleep_unless_stopped) and wakes as soon as it is
// asked, instead of at the end of its sleep. Any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::audio::clock {

class StopSignal {
 public:
  void request() noexcept {
    {
      std::lock_guard lock(mutex_);
      requested_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // Sleeps `duration` on the steady clock or until the stop is requested; true when it was.
  bool wait_for(std::chrono::nanoseconds duration) noexcept {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return requested_.load(std::memory_order_acquire); });
  }

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tavrin::audio::clock
