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

  // Any thread, real-time ones included: no lock, no allocation, never blocks. The futex is
  // woken only when a sleeper is there: most calls come while nobody waits.
  void notify() noexcept {
    // Both sequentially consistent: either this sees the sleeper counted, or the sleeper's
    // futex wait sees the new generation and does not sleep.
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    (void)::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // Returns once the generation is no longer `seen` (at once when it has moved already), when
  // `timeout` has passed, or early on a signal.
  void wait(std::uint32_t seen, std::chrono::nanoseconds timeout) const noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    const auto count = timeout.count();
    const timespec relative{static_cast<time_t>(count / 1'000'000'000), static_cast<long>(count % 1'000'000'000)};
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    (void)::syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::uint32_t* address() const noexcept { return reinterpret_cast<std::uint32_t*>(&word_); }

  mutable std::atomic<std::uint32_t> word_{0};
  mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace tavrin::audio::clock
