#pragma once

// For tests only: time that moves only when a thread sleeps (or the test advances it), and that
// can hold a sleeping thread at a chosen instant until the test lets it go on.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/clock/time_source.h"

namespace tavrin::audio::clock::testing {

class FakeTime final : public TimeSource {
 public:
  // Called, without the lock, after every sleep with the time slept.
  using SleepHook = std::function<void(Nanos slept)>;

  explicit FakeTime(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}

  Instant now() noexcept override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(Nanos duration) noexcept override { sleep_until(now() + duration); }
  void sleep_until(Instant deadline) noexcept override {
    Nanos slept{0};
    SleepHook hook;
    {
      std::unique_lock lock(mutex_);
      if (deadline > now_) {
        slept = deadline - now_;
        now_ = deadline;
      }
      sleeps_.push_back(slept);
      if (hold_at_ && now_ >= *hold_at_) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
      }
      hook = hook_;
    }
    if (hook) hook(slept);
  }

  // Moves time on without sleeping (a stall, or work that took time).
  void advance(Nanos duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  void on_sleep(SleepHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Nanos> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // A sleep that reaches `at` or beyond blocks (time already moved on) until release().
  void hold_at(Instant at) {
    std::lock_guard lock(mutex_);
    hold_at_ = at;
  }
  // Waits until a sleeping thread is held.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  // Lets the held thread go on; `next` is the next instant to hold at, if any.
  void release(std::optional<Instant> next = std::nullopt) {
    std::lock_guard lock(mutex_);
    hold_at_ = next;
    holding_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;                     // guarded by mutex_
  std::vector<Nanos> sleeps_;       // guarded by mutex_
  SleepHook hook_;                  // guarded by mutex_
  std::optional<Instant> hold_at_;  // guarded by mutex_
  bool holding_ = false;            // guarded by mutex_
};

}  // namespace tavrin::audio::clock::testing
