/*
 * Scales one stereo block by a linear gain that lives in a shared cell. Each process call reads
 * the cell once, multiplies flat when the value is within RAMP_EPSILON of the last block's and
 * ramps across the block otherwise, so a change makes no jump.
 */
#include "audio/effects/gain.h"

#include "audio/effects/effect.h"

#include <cmath>

namespace tavrin::audio::effects::gain {

namespace {
// Below this difference the cell counts as unchanged and the gain is applied flat.
constexpr float RAMP_EPSILON = 0.0000001f;
}  // namespace

GainEffect::GainEffect(GainControl control) noexcept
    : control_(std::move(control)), current_(control_.cells().gain.load()) {}

void ramp_stereo(std::span<float> samples, float from, float to) noexcept {
  const float step = (to - from) * (1.0f / static_cast<float>(BLOCK_FRAMES));
  on_stereo_block(samples, [&](float* s, auto n) {
    float g = from;
    for (std::size_t i = 0; i < n; i += 2) {
      g += step;
      s[i] *= g;
      s[i + 1] *= g;
    }
  });
}

void GainEffect::process(std::span<float> samples) noexcept {
  const float target = control_.cells().gain.load();
  if (std::fabs(current_ - target) < RAMP_EPSILON) {
    on_stereo_block(samples, [target](float* s, auto n) {
      for (std::size_t i = 0; i < n; ++i) s[i] *= target;
    });
  } else {
    ramp_stereo(samples, current_, target);
  }
  // The exact target is kept, not the ramp's sum, so rounding drift stays within one block.
  current_ = target;
}

}  // namespace tavrin::audio::effects::gain
