#include "audio/effects/eq.h"

#include "audio/effects/db.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace tavrin::audio::effects::eq {

namespace {

// Butterworth lowpass and highpass biquads for one crossover. 1 - cos w is taken as
// 2 sin^2(w / 2), which keeps its precision at the lowest crossovers.
std::pair<Biquad, Biquad> crossover_biquads(float frequency, std::uint32_t sample_rate) noexcept {
  const double w = 2.0 * std::numbers::pi * static_cast<double>(std::max(frequency, 1.0f)) /
                   static_cast<double>(sample_rate);
  const double half_sin = std::sin(w / 2.0);
  const double one_minus_cos = 2.0 * half_sin * half_sin;
  const double cos_w = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const double a1 = -2.0 * cos_w / a0;
  const double a2 = (1.0 - alpha) / a0;
  Biquad lowpass;
  lowpass.b0 = one_minus_cos / 2.0 / a0;
  lowpass.b1 = one_minus_cos / a0;
  lowpass.b2 = lowpass.b0;
  lowpass.a1 = a1;
  lowpass.a2 = a2;
  Biquad highpass;
  highpass.b0 = (1.0 + cos_w) / 2.0 / a0;
  highpass.b1 = -(1.0 + cos_w) / a0;
  highpass.b2 = highpass.b0;
  highpass.a1 = a1;
  highpass.a2 = a2;
  return {lowpass, highpass};
}

}  // namespace

CrossoverDesign design_crossovers(std::uint32_t sample_rate) noexcept {
  CrossoverDesign design;
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    const auto [lp, hp] = crossover_biquads(CROSSOVER_HZ[k], sample_rate);
    design.lowpass[k] = lp;
    design.highpass[k] = hp;
    // A 4th-order Linkwitz-Riley pair sums to the 2nd-order all-pass on the same poles.
    design.allpass[k] = Biquad{.b0 = lp.a2, .b1 = lp.a1, .b2 = 1.0, .a1 = lp.a1, .a2 = lp.a2, .z1 = 0.0, .z2 = 0.0};
  }
  return design;
}

EqEffect::EqEffect(EqControl control, std::uint32_t sample_rate) noexcept
    : control_(std::move(control)), chain_(sample_rate) {}

EqEffect EqEffect::from_state(EqControl control, std::uint32_t sample_rate) noexcept {
  return EqEffect(std::move(control), sample_rate);
}

void EqEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  std::array<float, EQ_BANDS> gains;
  for (std::size_t band = 0; band < EQ_BANDS; ++band) gains[band] = db_to_gain(control_.cells().gains_db[band].load());
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  float* s = samples.data();
  for (std::size_t i = 0; i < n; ++i) {
    const StereoSample y =
        chain_.process(StereoSample{static_cast<double>(s[2 * i]), static_cast<double>(s[2 * i + 1])}, gains);
    s[2 * i] = static_cast<float>(y[0]);
    s[2 * i + 1] = static_cast<float>(y[1]);
  }
}

}  // namespace tavrin::audio::effects::eq
