#pragma once

#include "audio/effects/effect_control.h"

#include <span>
#include <utility>

namespace tavrin::audio::effects::saturator {

// The "saturator" node: soft clipping that never exceeds the threshold; small signals are
// amplified by the drive.
class SaturatorEffect {
 public:
  explicit SaturatorEffect(SaturatorControl control) noexcept : control_(std::move(control)) {}

  // An instance and its control on new cells holding the record's threshold and drive (dB).
  static std::pair<SaturatorEffect, SaturatorControl> create(float threshold_db, float drive_db);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes the first stereo block (2048 samples) of `samples`.
  void process(std::span<float> samples) noexcept;

 private:
  SaturatorControl control_;
};

}  // namespace tavrin::audio::effects::saturator
