#pragma once

// A process-wide cell written at most once: the first write wins, later ones are dropped;
// reads never block and see either nothing or the final value.

#include <atomic>
#include <memory>

namespace tavrin::lib {

template <typename T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;
  // The value lives to the end of the process: readers on any thread may hold a pointer to it.
  ~WriteOnce() = default;

  // True when this call stored the value.
  bool set(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!cell_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
    fresh.release();
    return true;
  }
  // Null while unset.
  const T* get() const noexcept { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> cell_{nullptr};
};

}  // namespace tavrin::lib
