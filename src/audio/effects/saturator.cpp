#include "audio/effects/saturator.h"

#include "audio/effects/db.h"
#include "audio/effects/effect.h"

#include <algorithm>

namespace tavrin::audio::effects::saturator {

std::pair<SaturatorEffect, SaturatorControl> SaturatorEffect::create(float threshold_db, float drive_db) {
  SaturatorControl control;
  control.store_number("thresholdDb", threshold_db);
  control.store_number("driveDb", drive_db);
  return {SaturatorEffect(control), control};
}

void SaturatorEffect::process(std::span<float> samples) noexcept {
  // Cells stored by any path stay finite here: a threshold or drive past +120 dB would turn
  // the curve into inf * 0.
  const float stored = control_.cells().threshold.load();
  const float threshold = stored >= LEVEL_FLOOR ? std::min(stored, MAX_GAIN) : LEVEL_FLOOR;
  const float drive = clamp_linear_gain(control_.cells().drive.load());
  const float inv_threshold = 1.0f / threshold;
  on_stereo_block(samples, [=](float* s, auto n) {
    for (std::size_t i = 0; i < n; ++i) {
      const float x = std::min(std::max(s[i] * drive * inv_threshold, -3.0f), 3.0f);
      const float x2 = x * x;
      // A rational tanh that meets +-1 exactly at x = +-3.
      const float y = x * (x2 + 27.0f) / (9.0f * x2 + 27.0f);
      s[i] = y * threshold;
    }
  });
}

}  // namespace tavrin::audio::effects::saturator
