/*
 * Delays an edge's samples by swapping each block through a circular buffer that starts out
 * silent. apply carries the position from block to block, so it has to see every block once and in
 * order.
 */
#include "audio/pipeline/dag/delay_line.h"

#include <algorithm>

#include "audio/pipeline/dag/port.h"

namespace tavrin::audio::pipeline::dag {

DelayLine DelayLine::make(std::size_t frames, std::size_t channels) {
  return DelayLine{std::vector<float>(frames * channels, 0.0f), std::vector<float>(BLOCK_FRAMES * channels, 0.0f), 0};
}

std::span<const float> DelayLine::apply(std::span<const float> input) noexcept {
  if (buffer.empty()) return input;
  const std::size_t n = std::min(scratch.size(), input.size());
  const std::size_t length = buffer.size();
  std::size_t k = 0;
  // Two straight runs per wrap of the circular buffer instead of a modulo per sample.
  while (k < n) {
    // A delay shorter than the block goes round more than once: from position 0, 480 mono frames
    // and a 1024-sample block give runs of 480, 480 and 64, leaving position at 64.
    const std::size_t run = std::min(n - k, length - position);
    for (std::size_t i = 0; i < run; ++i) {
      // Read before write: the slot still holds the sample from one buffer length ago.
      scratch[k + i] = buffer[position + i];
      buffer[position + i] = input[k + i];
    }
    k += run;
    position += run;
    if (position == length) position = 0;
  }
  return std::span<const float>(scratch).first(n);
}

}  // namespace tavrin::audio::pipeline::dag
