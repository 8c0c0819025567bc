#include "audio/effects/eq.h"

#include "audio/effects/db.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::eq {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float SQRT_2 = 1.4142135f;

// Butterworth lowpass and highpass biquads for one crossover, in single precision.
std::pair<Biquad, Biquad> crossover_biquads(float frequency, std::uint32_t sample_rate) noexcept {
  const float w = TWO_PI * std::max(frequency, 1.0f) / static_cast<float>(sample_rate);
  const float sin_w = std::sin(w);
  const float cos_w = std::cos(w);
  const float alpha = sin_w / SQRT_2;
  const float a0 = 1.0f + alpha;
  const float a1 = -2.0f * cos_w / a0;
  const float a2 = (1.0f - alpha) / a0;
  Biquad lowpass;
  lowpass.b0 = (1.0f - cos_w) / 2.0f / a0;
  lowpass.b1 = (1.0f - cos_w) / a0;
  lowpass.b2 = lowpass.b0;
  lowpass.a1 = a1;
  lowpass.a2 = a2;
  Biquad highpass;
  highpass.b0 = (1.0f + cos_w) / 2.0f / a0;
  highpass.b1 = -(1.0f + cos_w) / a0;
  highpass.b2 = highpass.b0;
  highpass.a1 = a1;
  highpass.a2 = a2;
  return {lowpass, highpass};
}

}  // namespace

ChannelChain::ChannelChain(std::uint32_t sample_rate) noexcept {
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    const auto [lp, hp] = crossover_biquads(CROSSOVER_HZ[k], sample_rate);
    lowpass_[k].stages = {lp, lp};
    highpass_[k].stages = {hp, hp};
  }
}

EqEffect::EqEffect(EqControl control, std::uint32_t sample_rate) noexcept
    : control_(std::move(control)), chains_{ChannelChain(sample_rate), ChannelChain(sample_rate)} {}

EqEffect EqEffect::from_state(EqControl control, std::uint32_t sample_rate) noexcept {
  return EqEffect(std::move(control), sample_rate);
}

void EqEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  std::array<float, EQ_BANDS> gains;
  for (std::size_t band = 0; band < EQ_BANDS; ++band) gains[band] = db_to_gain(control_.cells().gains_db[band].load());
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  auto& [left, right] = chains_;
  float* s = samples.data();
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = left.process(s[2 * i], gains);
    s[2 * i + 1] = right.process(s[2 * i + 1], gains);
  }
}

}  // namespace tavrin::audio::effects::eq
