#pragma once

// A fixed delay on one graph edge, so that a consumer's inputs arrive aligned with its slowest
// input. A delay line of 0 frames passes its input through.

#include <cstddef>
#include <span>
#include <vector>

namespace tavrin::audio::pipeline::dag {

struct DelayLine {
  std::vector<float> buffer;   // frames x channels: the delayed samples
  std::vector<float> scratch;  // 1024 x channels: the delayed copy of one block
  std::size_t position = 0;

  // Silence for `frames` frames of `channels` channels.
  static DelayLine make(std::size_t frames, std::size_t channels);

  // RT (output worker): no allocation, lock, logging or wait.
  // The edge's samples for this block: `input` delayed by buffer.size() / channels frames, or
  // `input` itself when the delay is empty. The result lives in `scratch` until the next call.
  std::span<const float> apply(std::span<const float> input) noexcept;
};

}  // namespace tavrin::audio::pipeline::dag
