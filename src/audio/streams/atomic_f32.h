#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace tavrin::audio::streams {

// A live parameter cell: written by the control side, read once per block by a real-time
// thread. Lock-free on every platform we build for (a 32-bit atomic word holding the bits).
class AtomicF32 {
 public:
  explicit AtomicF32(float initial = 0.0f) noexcept : bits_(std::bit_cast<std::uint32_t>(initial)) {}

  float load(std::memory_order order = std::memory_order_relaxed) const noexcept {
    return std::bit_cast<float>(bits_.load(order));
  }
  void store(float value, std::memory_order order = std::memory_order_relaxed) noexcept {
    bits_.store(std::bit_cast<std::uint32_t>(value), order);
  }

 private:
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> bits_;
};

}  // namespace tavrin::audio::streams
