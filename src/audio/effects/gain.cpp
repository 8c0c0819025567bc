#include "audio/effects/gain.h"

#include "audio/effects/effect.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::gain {

namespace {
// Below this difference the cell counts as unchanged and the gain is applied flat.
constexpr float RAMP_EPSILON = 0.0000001f;
}  // namespace

GainEffect::GainEffect(GainControl control) noexcept
    : control_(std::move(control)), current_(control_.cells().gain.load()) {}

void ramp_stereo(std::span<float> samples, float from, float to) noexcept {
  const std::size_t frames = std::min(samples.size(), STEREO_BLOCK_SAMPLES) / 2;
  const float step = (to - from) * (1.0f / static_cast<float>(BLOCK_FRAMES));
  float g = from;
  for (std::size_t i = 0; i < frames; ++i) {
    g += step;
    samples[2 * i] *= g;
    samples[2 * i + 1] *= g;
  }
}

void GainEffect::process(std::span<float> samples) noexcept {
  const float target = control_.cells().gain.load();
  const auto block = samples.first(std::min(samples.size(), STEREO_BLOCK_SAMPLES));
  if (std::fabs(current_ - target) < RAMP_EPSILON) {
    for (float& s : block) s *= target;
  } else {
    ramp_stereo(block, current_, target);
  }
  current_ = target;
}

}  // namespace tavrin::audio::effects::gain
