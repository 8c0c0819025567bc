#pragma once

#include "audio/effects/effect_control.h"
#include "audio/graph/effect_records.h"
#include "audio/streams/atomic_f32.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::audio::effects::limiter {

// Longest look-ahead an instance is built with: it sizes the delay line and the peak window.
inline constexpr float MAX_LOOKAHEAD_MS = 100.0f;
// Shortest look-ahead (a "lookaheadMs" of 0 gives this).
inline constexpr float MIN_LOOKAHEAD_MS = 0.1f;

// Look-ahead in frames for a "lookaheadMs" value: at least one frame, at most 100 ms.
std::uint32_t lookahead_frames(float lookahead_ms, std::uint32_t sample_rate) noexcept;

// The "limiter" node: a look-ahead peak limiter with instant attack and a one-pole release.
// The audio leaves L frames late; the gain applied to a frame already knows every peak from that
// frame up to the newest input, so the output never exceeds the ceiling.
class LimiterEffect {
 public:
  struct Made;

  // The node's control on new cells from the record, the instance and a new gain-reduction cell.
  static Made create(const graph::LimiterData& record, std::uint32_t sample_rate);
  // An instance on existing cells with empty buffers and gain 1.
  static LimiterEffect from_state(LimiterControl control, std::uint32_t lookahead, std::uint32_t sample_rate,
                                  std::shared_ptr<streams::AtomicF32> gr);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

  std::uint32_t lookahead() const noexcept { return lookahead_; }

 private:
  LimiterEffect(LimiterControl control, std::uint32_t lookahead, std::uint32_t sample_rate,
                std::shared_ptr<streams::AtomicF32> gr);

  LimiterControl control_;
  std::vector<float> delay_;  // 2 x L samples: the last L input frames
  // The largest of the last L + 1 frames' peaks, without a branch on the signal: frames fall in
  // segments of L + 1, and the window ending at a frame is the end of the previous segment and
  // the start of the current one, the maxima from each frame of the previous to its end
  // (computed once it was whole) against the current one's running maximum.
  std::vector<float> segment_;  // the current segment's peaks, up to segment_at_
  std::vector<float> suffix_;   // the previous segment's maxima to its end (0 before the first)
  std::size_t segment_at_ = 0;  // the next frame's place in the segment
  float prefix_ = 0.0f;         // the current segment's maximum so far
  std::shared_ptr<streams::AtomicF32> gr_;
  std::uint32_t lookahead_;
  std::size_t position_ = 0;  // next frame of the delay line to read and overwrite
  std::uint32_t sample_rate_;
  float gain_ = 1.0f;
};

struct LimiterEffect::Made {
  LimiterEffect effect;
  LimiterControl control;
  std::shared_ptr<streams::AtomicF32> gr;
};

}  // namespace tavrin::audio::effects::limiter
