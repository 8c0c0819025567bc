#pragma once

// A fixed-capacity circular buffer of finished source samples waiting to enter a block. Sized
// once by the compiler; never grows.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tavrin::audio::pipeline::dag {

class StagingBuffer {
 public:
  StagingBuffer() = default;
  explicit StagingBuffer(std::size_t capacity) : data_(capacity, 0.0f) {}

  std::size_t capacity() const noexcept { return data_.size(); }
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // RT: appends what fits from the front of `samples`; returns how many.
  std::size_t push(std::span<const float> samples) noexcept {
    const std::size_t n = std::min(samples.size(), data_.size() - count_);
    for (std::size_t i = 0; i < n; ++i) {
      data_[write_] = samples[i];
      write_ = write_ + 1 == data_.size() ? 0 : write_ + 1;
    }
    count_ += n;
    return n;
  }

  // RT: moves up to out.size() of the oldest samples into `out`; returns how many.
  std::size_t pop(std::span<float> out) noexcept {
    const std::size_t n = std::min(out.size(), count_);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = data_[read_];
      read_ = read_ + 1 == data_.size() ? 0 : read_ + 1;
    }
    count_ -= n;
    return n;
  }

  void clear() noexcept { read_ = write_ = count_ = 0; }

 private:
  std::vector<float> data_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tavrin::audio::pipeline::dag
