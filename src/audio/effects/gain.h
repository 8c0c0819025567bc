#pragma once

#include "audio/effects/effect_control.h"

#include <span>

namespace tavrin::audio::effects::gain {

// The "gain" node: one linear gain, ramped across one block whenever the cell changes.
class GainEffect {
 public:
  // Starts at the cell's current value, so the first block applies no ramp.
  explicit GainEffect(GainControl control) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes the first stereo block (2048 samples) of `samples`.
  void process(std::span<float> samples) noexcept;

  float current() const noexcept { return current_; }

 private:
  GainControl control_;
  float current_;
};

// Multiplies the interleaved stereo frames by a gain that moves from `from` to `to` in equal
// steps over BLOCK_FRAMES frames, the first frame already one step along. Shared with mute.
void ramp_stereo(std::span<float> samples, float from, float to) noexcept;

}  // namespace tavrin::audio::effects::gain
