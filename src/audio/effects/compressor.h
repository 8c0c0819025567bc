#pragma once

#include "audio/effects/effect_control.h"
#include "audio/streams/atomic_f32.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tavrin::audio::effects::compressor {

// The widest soft knee, in dB. Wider knees reach no musical purpose, and an unbounded one (1e39
// reads as an infinity) would turn the knee's curve into NaN.
inline constexpr float MAX_KNEE_DB = 48.0f;

// The "compressor" node: feed-forward, soft knee, makeup gain; a stereo-linked detector that a
// sidechain block drives when one is given.
class CompressorEffect {
 public:
  CompressorEffect(CompressorControl control, std::uint32_t sample_rate,
                   std::shared_ptr<streams::AtomicF32> gr) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds. The
  // detector reads `sidechain` when it holds at least 2 x `frames` samples, else `samples`.
  void process_inner(std::span<float> samples, std::optional<std::span<const float>> sidechain,
                     std::uint32_t frames) noexcept;

 private:
  CompressorControl control_;
  std::shared_ptr<streams::AtomicF32> gr_;
  std::uint32_t sample_rate_;
  float envelope_ = 0.0f;  // linear
};

}  // namespace tavrin::audio::effects::compressor
