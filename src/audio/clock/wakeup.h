#pragma once

// A wake-up call between threads that never blocks the caller: a counter that the notifying
// side bumps (an atomic increment and a futex wake, fit for a real-time callback) and that a
// sleeper waits on with a timeout. A sleeper reads generation() first, then checks what it
// waits for, then sleeps on that generation, so that a notify in between is never missed.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace tavrin::audio::clock {

class Wakeup {
 public:
  std::uint32_t generation() const noexcept { return word_.load(std::memory_order_acquire); }

  // Any thread, real-time ones included: no lock, no allocation, never blocks.
  void notify() noexcept {
    word_.fetch_add(1, std::memory_order_acq_rel);
    (void)::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // Returns once the generation is no longer `seen` (at once when it has moved already), when
  // `timeout` has passed, or early on a signal.
  void wait(std::uint32_t seen, std::chrono::nanoseconds timeout) const noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    const auto count = timeout.count();
    const timespec relative{static_cast<time_t>(count / 1'000'000'000), static_cast<long>(count % 1'000'000'000)};
    (void)::syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::uint32_t* address() const noexcept { return reinterpret_cast<std::uint32_t*>(&word_); }

  mutable std::atomic<std::uint32_t> word_{0};
};

}  // namespace tavrin::audio::clock
