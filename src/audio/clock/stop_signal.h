#pragma once

// A stop request that a sleeping thread hears at once: the owner calls request(), the thread
// waits in wait_for() (or through TimeSource::sleep_unless_stopped) and wakes as soon as it is
// asked, instead of at the end of its sleep. Any thread.

#include <atomic>
#include <chrono>

#include "audio/clock/wakeup.h"

namespace tavrin::audio::clock {

class StopSignal {
 public:
  void request() noexcept {
    requested_.store(true, std::memory_order_seq_cst);
    wake_.notify();
  }
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // Sleeps `duration` on the steady clock or until the stop is requested; true when it was.
  // A sleep costs one futex wait and its end nothing more (a condition variable's would take
  // and wake its mutex too, at every tick of the meter threads).
  bool wait_for(std::chrono::nanoseconds duration) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A duration too long for the clock waits for the stop alone.
    const auto deadline = duration >= Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
    for (;;) {
      // The generation first: a request after this read ends the wait below at once.
      const std::uint32_t seen = wake_.generation();
      if (requested()) return true;
      const auto left = deadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      wake_.wait(seen, left);
    }
  }

 private:
  std::atomic<bool> requested_{false};
  Wakeup wake_;
};

}  // namespace tavrin::audio::clock
