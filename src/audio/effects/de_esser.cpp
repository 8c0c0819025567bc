#include "audio/effects/de_esser.h"

#include "audio/effects/one_pole.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::audio::effects::de_esser {

namespace {

constexpr float MIN_HZ = 2000.0f;
constexpr float MAX_HZ = 16000.0f;
// A coefficient update needs the frequency to move by more than this.
constexpr float REDESIGN_HZ = 0.5f;
constexpr float ATTACK_MS = 1.0f;
constexpr float RELEASE_MS = 60.0f;
constexpr float LEVEL_BIAS = 1e-9f;

float clamped(float value, float lo, float hi) noexcept { return std::min(at_least(value, lo), hi); }

}  // namespace

DeEsserEffect::DeEsserEffect(DeEsserControl control, std::uint32_t sample_rate) noexcept
    : control_(std::move(control)),
      sample_rate_(sample_rate),
      attack_(one_pole_coefficient(ATTACK_MS, sample_rate)),
      release_(one_pole_coefficient(RELEASE_MS, sample_rate)) {
  design(clamped(control_.cells().frequency.load(), MIN_HZ, MAX_HZ));
}

DeEsserEffect DeEsserEffect::from_state(DeEsserControl control, std::uint32_t sample_rate) noexcept {
  return DeEsserEffect(std::move(control), sample_rate);
}

void DeEsserEffect::design(float frequency) noexcept {
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(frequency) / static_cast<double>(sample_rate_);
  const double alpha = std::sin(w0) / std::numbers::sqrt2;
  const double cos_w = std::cos(w0);
  const double a0 = 1.0 + alpha;
  lowpass_.b0 = static_cast<float>((1.0 - cos_w) / 2.0 / a0);
  lowpass_.b1 = static_cast<float>((1.0 - cos_w) / a0);
  lowpass_.b2 = lowpass_.b0;
  lowpass_.a1 = static_cast<float>(-2.0 * cos_w / a0);
  lowpass_.a2 = static_cast<float>((1.0 - alpha) / a0);
  designed_for_ = frequency;
}

void DeEsserEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  const DeEsserCells& cells = control_.cells();
  const float threshold = clamped(cells.threshold_db.load(), -80.0f, 0.0f);
  const float frequency = clamped(cells.frequency.load(), MIN_HZ, MAX_HZ);
  const float slope = 1.0f - 1.0f / clamped(cells.ratio.load(), 1.0f, 12.0f);
  if (std::fabs(frequency - designed_for_) > REDESIGN_HZ) design(frequency);

  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  float* s = samples.data();
  for (std::size_t i = 0; i < 2 * n; ++i) {
    Channel& channel = channels_[i & 1];
    const float x = s[i];
    const float low = channel.sections[1].step(lowpass_, channel.sections[0].step(lowpass_, x));
    const float high = x - low;
    const float magnitude = std::fabs(high);
    channel.envelope += (magnitude - channel.envelope) * (1.0f - (magnitude > channel.envelope ? attack_ : release_));
    const float level = 20.0f * std::log10(channel.envelope + LEVEL_BIAS);
    if (level > threshold) {
      const float reduction = -(level - threshold) * slope;
      const float gain = reduction <= -60.0f ? 0.0f : std::pow(10.0f, reduction / 20.0f);
      // At unity the input passes bit for bit; the split and sum would round.
      if (gain != 1.0f) s[i] = high * gain + low;
    }
  }
}

}  // namespace tavrin::audio::effects::de_esser
