#pragma once

#include "audio/effects/effect_control.h"
#include "audio/streams/atomic_f32.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tavrin::audio::effects::noise_gate {

// Time constant of the gate's detector fall, whatever the release setting.
inline constexpr float DETECTOR_FALL_MS = 10.0f;

// The "noiseGate" node: opens above the threshold, stays open for the hold time after the
// envelope falls below it, then closes to the range's floor gain. Starts open.
class NoiseGateEffect {
 public:
  NoiseGateEffect(NoiseGateControl control, std::uint32_t sample_rate, std::shared_ptr<streams::AtomicF32> gr) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds. The
  // detector reads `sidechain` when it holds at least 2 x `frames` samples, else `samples`.
  void process_inner(std::span<float> samples, std::optional<std::span<const float>> sidechain,
                     std::uint32_t frames) noexcept;

 private:
  NoiseGateControl control_;
  std::shared_ptr<streams::AtomicF32> gr_;
  std::uint32_t sample_rate_;
  float envelope_ = 0.0f;  // linear
  float gain_ = 1.0f;
  std::uint32_t hold_ = 0;  // frames the gate stays open after the envelope fell below the threshold
};

}  // namespace tavrin::audio::effects::noise_gate
