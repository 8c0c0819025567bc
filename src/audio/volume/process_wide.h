#pragma once

// A mutex-guarded value created on first use and never destroyed: threads that are never joined
// (the volume watcher and dispatcher) may still reach it while the process exits.

#include <mutex>

namespace tavrin::audio::volume {

template <typename T>
class ProcessWide {
 public:
  constexpr ProcessWide() = default;
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class ProcessWide;
    Guard(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() {
    Guard guard(mutex_, nullptr);
    if (value_ == nullptr) value_ = new T();
    guard.value_ = value_;
    return guard;
  }

 private:
  std::mutex mutex_;
  T* value_ = nullptr;  // guarded by mutex_; deliberately leaked
};

}  // namespace tavrin::audio::volume
