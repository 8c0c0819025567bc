/*
 * Gates stereo audio by following the peak level of the input or a sidechain, then smoothing a
 * gain towards 1 or a floor. Settings are read once per call, while envelope, gain and remaining
 * hold persist between calls, so blocks must arrive in order. The last gain is published through
 * `gr_`.
 */
#include "audio/effects/noise_gate.h"

#include "audio/effects/one_pole.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio::effects::noise_gate {

namespace {

// A level in dB as a linear amplitude, -60 dB and below giving 0.
float linear_or_zero(float db) noexcept { return db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// Truncates to whole frames: 50 ms at 48 kHz gives 2400. The cap comes before the cast because
// converting an out-of-range double is undefined.
std::uint32_t hold_frames(float hold_ms, std::uint32_t sample_rate) noexcept {
  const double frames = static_cast<double>(at_least(hold_ms, 0.0f)) * 0.001 * static_cast<double>(sample_rate);
  if (frames >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(frames);
}

}  // namespace

NoiseGateEffect::NoiseGateEffect(NoiseGateControl control, std::uint32_t sample_rate,
                                 std::shared_ptr<streams::AtomicF32> gr) noexcept
    : control_(std::move(control)), gr_(std::move(gr)), sample_rate_(sample_rate) {}

void NoiseGateEffect::process_inner(std::span<float> samples, std::optional<std::span<const float>> sidechain,
                                    std::uint32_t frames) noexcept {
  const NoiseGateCells& cells = control_.cells();
  const float threshold = linear_or_zero(cells.threshold_db.load());
  // A positive range is cut to 0 dB, so a closed gate cannot amplify.
  const float floor = linear_or_zero(std::min(cells.range_db.load(), 0.0f));
  const float attack = one_pole_coefficient(at_least(cells.attack_ms.load(), 0.01f), sample_rate_);
  const float release = one_pole_coefficient(at_least(cells.release_ms.load(), 0.1f), sample_rate_);
  const float fall = one_pole_coefficient(DETECTOR_FALL_MS, sample_rate_);
  const std::uint32_t hold = hold_frames(cells.hold_ms.load(), sample_rate_);

  const std::size_t n = std::min<std::size_t>(frames, samples.size() / 2);
  const bool keyed = sidechain && sidechain->size() >= 2 * static_cast<std::size_t>(frames);
  const float* detector = keyed ? sidechain->data() : samples.data();
  float* s = samples.data();
  float env = envelope_;
  float gain = gain_;
  std::uint32_t held = hold_;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::max(std::fabs(detector[2 * i]), std::fabs(detector[2 * i + 1]));
    // Falling uses its own fixed time, so a long release does not delay the moment of closing.
    env += (d - env) * (1.0f - (d > env ? attack : fall));
    float target = floor;
    // A threshold of 0 always passes, since the envelope is never negative. Each passing frame
    // reloads the hold, which counts down only below the threshold.
    if (env >= threshold) {
      held = hold;
      target = 1.0f;
    } else if (held > 0) {
      --held;
      target = 1.0f;
    }
    gain += (target - gain) * (1.0f - (gain < target ? attack : release));
    s[2 * i] *= gain;
    s[2 * i + 1] *= gain;
  }
  envelope_ = env;
  gain_ = gain;
  hold_ = held;
  gr_->store(gain);
}

}  // namespace tavrin::audio::effects::noise_gate
