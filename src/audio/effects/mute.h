#pragma once

#include "audio/effects/effect_control.h"

#include <span>

namespace tavrin::audio::effects::mute {

// The "mute" node: fades to silence or back over one block when the flag changes.
class MuteEffect {
 public:
  // Current gain 0 when the flag is set, else 1. Also the silent or pass-through stand-in of a
  // plugin node that cannot run.
  explicit MuteEffect(MuteControl control) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes the first stereo block (2048 samples) of `samples`.
  void process(std::span<float> samples) noexcept;

  float current() const noexcept { return current_; }

 private:
  MuteControl control_;
  float current_;
};

}  // namespace tavrin::audio::effects::mute
