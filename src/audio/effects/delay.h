#pragma once

#include "audio/effects/effect_control.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::audio::effects::delay {

// Longest delay, in seconds of audio: the buffer is allocated for it when the effect is built.
inline constexpr std::uint32_t MAX_DELAY_SECONDS = 2;
// Time constant of the glide toward a new delay time.
inline constexpr float GLIDE_SECONDS = 0.01f;

// The "delay" node: a stereo feedback delay whose time glides toward the control's value once
// per block, read at whole frames.
class DelayEffect {
 public:
  // Allocates two seconds of stereo buffer; starts at the cell's delay time.
  static DelayEffect from_state(DelayControl control, std::uint32_t sample_rate);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds; the glide
  // advances by the frames processed.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

  float current_delay_frames() const noexcept { return current_; }

 private:
  DelayEffect(DelayControl control, std::uint32_t sample_rate);

  float target_frames() const noexcept;

  DelayControl control_;
  std::vector<float> buffer_;  // 2 x MAX_DELAY_SECONDS x rate frames, interleaved
  std::size_t position_ = 0;   // next frame to write
  std::uint32_t sample_rate_;
  float current_;  // delay in frames
};

}  // namespace tavrin::audio::effects::delay
