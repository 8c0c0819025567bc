#pragma once

// Keeps what a capture callback delivers, written on the capture thread without allocating or
// locking, readable from the test thread while it grows.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin::testing {

class SampleCollector {
 public:
  explicit SampleCollector(std::size_t capacity_samples) : samples_(capacity_samples) {}

  // RT: the capture callback's work.
  void push(std::span<const float> block) noexcept {
    calls_.fetch_add(1, std::memory_order_relaxed);
    if (block.size() % 2 != 0) odd_blocks_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t at = filled_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(block.size(), samples_.size() - at);
    for (std::size_t i = 0; i < n; ++i) samples_[at + i] = block[i];
    filled_.store(at + n, std::memory_order_release);
  }

  std::size_t filled() const noexcept { return filled_.load(std::memory_order_acquire); }
  std::size_t calls() const noexcept { return calls_.load(std::memory_order_relaxed); }
  std::size_t odd_blocks() const noexcept { return odd_blocks_.load(std::memory_order_relaxed); }
  // The newest `count` samples (fewer when fewer have arrived).
  std::span<const float> latest(std::size_t count) const noexcept {
    const std::size_t end = filled();
    const std::size_t n = std::min(count, end);
    return std::span<const float>(samples_).subspan(end - n, n);
  }

 private:
  std::vector<float> samples_;  // [0, filled_) written once by the capture thread
  std::atomic<std::size_t> filled_{0};
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> odd_blocks_{0};
};

}  // namespace tavrin::testing
