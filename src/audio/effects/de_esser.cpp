#include "audio/effects/de_esser.h"

#include "audio/effects/one_pole.h"
#include "audio/effects/simd_clones.h"

#include <algorithm>
#include <bit>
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

// Both channels side by side in one register (lanes 2 and 3 idle): their filters, envelopes
// and gains are the same arithmetic on independent values.
using F4 = simd::F32x4;
typedef std::int32_t I4 __attribute__((vector_size(4 * sizeof(std::int32_t)), aligned(alignof(std::int32_t))));

F4 splat(float v) noexcept { return F4{v, v, v, v}; }

// log2 of positive normal floats to about 1e-7: the exponent from the bits, the mantissa
// brought into [sqrt(1/2), sqrt(2)) and its logarithm by the atanh series to the 7th power.
F4 fast_log2(F4 x) noexcept {
  const I4 bits = std::bit_cast<I4>(x);
  const I4 mantissa = bits & 0x007fffff;
  // Mantissas from sqrt(2) up count as half of the next power of two (-1 where they do).
  const I4 upper = mantissa >= 0x003504f3;
  const I4 exponent = ((bits >> 23) & 0xff) - 127 - upper;
  const F4 m = std::bit_cast<F4>(mantissa | ((127 + upper) << 23));
  const F4 t = (m - 1.0f) / (m + 1.0f);
  const F4 t2 = t * t;
  constexpr float two_over_ln2 = 2.0f / std::numbers::ln2_v<float>;
  const F4 series = t * (1.0f + t2 * (1.0f / 3.0f + t2 * (1.0f / 5.0f + t2 * (1.0f / 7.0f))));
  return __builtin_convertvector(exponent, F4) + two_over_ln2 * series;
}

// 2^y for y in [-126, 0] to about 2e-7 relative: the nearest integer as the exponent's bits,
// the rest in [-1/2, 1/2] by the Taylor series of e^(r ln 2) to the 6th power.
F4 fast_exp2(F4 y) noexcept {
  y = y < -126.0f ? splat(-126.0f) : y;
  // Truncation toward zero of y - 1/2 rounds y to a nearest integer for y <= 0.
  const I4 whole = __builtin_convertvector(y - 0.5f, I4);
  const F4 r = (y - __builtin_convertvector(whole, F4)) * std::numbers::ln2_v<float>;
  const F4 p =
      1.0f + r * (1.0f + r * (1.0f / 2 + r * (1.0f / 6 + r * (1.0f / 24 + r * (1.0f / 120 + r * (1.0f / 720))))));
  return p * std::bit_cast<F4>((whole + 127) << 23);
}

struct Biquad4 {
  F4 b0, b1, b2, a1, a2;
  F4 step(F4 x, F4& s1, F4& s2) const noexcept {
    const F4 y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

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

  // The envelope is compared in linear terms: above the threshold the reduction is
  // (level - threshold) x slope dB, which is the gain (envelope / threshold)^-slope, taken as
  // 2^(-slope x log2(envelope / threshold)) and muted from 60 dB on.
  const float threshold_linear = std::pow(10.0f, threshold / 20.0f);
  const float threshold_log2 = std::log2(threshold_linear);
  const float mute_log2 = slope > 0.0f ? 60.0f / (20.0f * std::log10(2.0f) * slope) : HUGE_VALF;
  const Biquad4 q{splat(lowpass_.b0), splat(lowpass_.b1), splat(lowpass_.b2), splat(lowpass_.a1), splat(lowpass_.a2)};
  const F4 attack = splat(1.0f - attack_);
  const F4 release = splat(1.0f - release_);
  const bool reduces = slope > 0.0f;
  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  float* s = samples.data();
  const Channel& l = channels_[0];
  const Channel& r = channels_[1];
  F4 s1a{l.sections[0].s1, r.sections[0].s1, 0, 0}, s2a{l.sections[0].s2, r.sections[0].s2, 0, 0};
  F4 s1b{l.sections[1].s1, r.sections[1].s1, 0, 0}, s2b{l.sections[1].s2, r.sections[1].s2, 0, 0};
  F4 envelope{l.envelope, r.envelope, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const F4 x{s[2 * i], s[2 * i + 1], 0, 0};
    const F4 low = q.step(q.step(x, s1a, s2a), s1b, s2b);
    const F4 high = x - low;
    const F4 magnitude = std::bit_cast<F4>(std::bit_cast<I4>(high) & 0x7fffffff);
    envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);
    const F4 level = envelope + LEVEL_BIAS;
    const I4 above = level > threshold_linear;
    // Below the threshold the input passes unchanged: the usual case, kept cheap.
    if (!reduces || (above[0] | above[1]) == 0) continue;
    const F4 over = fast_log2(level) - threshold_log2;
    const F4 positive = over > 0.0f ? over : splat(0.0f);
    const F4 gain = positive >= mute_log2 ? splat(0.0f) : fast_exp2(-slope * positive);
    // At unity the input passes bit for bit; the split and sum would round.
    const F4 y = (above & (gain != 1.0f)) ? high * gain + low : x;
    s[2 * i] = y[0];
    s[2 * i + 1] = y[1];
  }
  for (std::size_t ch = 0; ch < 2; ++ch) {
    channels_[ch].sections[0] = {s1a[ch], s2a[ch]};
    channels_[ch].sections[1] = {s1b[ch], s2b[ch]};
    channels_[ch].envelope = envelope[ch];
  }
}

}  // namespace tavrin::audio::effects::de_esser
