#pragma once

#include "audio/effects/effect_control.h"
#include "audio/graph/effect_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tavrin::audio::effects::declick {

// Widest click the buffers are sized for, in seconds.
inline constexpr double MAX_CLICK_SECONDS = 0.005;
// Frames after the start during which nothing is detected, in seconds (at least the widest click).
inline constexpr double WARM_UP_SECONDS = 0.01;

// Widest click in frames (W) at `sample_rate`: 5 ms, at least 2.
std::uint32_t max_click_frames(std::uint32_t sample_rate) noexcept;
// The output delay, W + 7 frames: a repaired sample is always replaced before it is played.
std::uint32_t output_delay_frames(std::uint32_t sample_rate) noexcept;

// The "declick" node: finds short impulsive clicks per channel and draws a Catmull-Rom curve
// through the samples around each, with the audio delayed so that repairs land before output.
class DeclickEffect {
 public:
  // The node's control on new cells holding the record's values clamped, and the instance.
  static std::pair<DeclickEffect, DeclickControl> create(const graph::DeclickData& record, std::uint32_t sample_rate);
  // An instance on existing cells: empty buffers, a new warm-up and output delay.
  static DeclickEffect build(DeclickControl control, std::uint32_t sample_rate);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

  std::uint32_t latency() const noexcept { return output_delay_; }

 private:
  struct Channel {
    std::vector<float> ring;  // W + 15 samples, sample j at j mod size
    float lowpass = 0.0f;
    float envelope = 0.0f;
    bool open = false;  // a click is open
    std::uint64_t start = 0;
    std::uint32_t quiet = 0;
  };

  DeclickEffect(DeclickControl control, std::uint32_t sample_rate);

  float& sample(Channel& channel, std::uint64_t index) noexcept { return channel.ring[index % channel.ring.size()]; }
  // Replaces `first` .. `first + count - 1` by the curve through p0 .. p3, sample first - 1 + n
  // at t = n / divisor.
  void repair(Channel& channel, std::uint64_t first, std::uint64_t count, std::uint64_t divisor, float p0, float p1,
              float p2, float p3) noexcept;
  void step(Channel& channel, float x, float k, std::uint32_t longest) noexcept;

  DeclickControl control_;
  std::uint32_t sample_rate_;
  std::uint32_t max_width_;  // W
  std::array<Channel, 2> channels_;
  std::uint64_t frame_ = 0;  // i: frames processed
  std::uint32_t output_delay_;
  std::uint32_t warm_up_;
  float a_lowpass_;
  float a_fast_;
  float a_slow_;
};

}  // namespace tavrin::audio::effects::declick
