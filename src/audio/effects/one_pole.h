#pragma once

#include <cmath>
#include <cstdint>

namespace tavrin::audio::effects {

// The per-frame coefficient of a one-pole follower with a time constant of `ms` milliseconds:
// a value v moves toward x as v + (x - v) * (1 - c).
inline float one_pole_coefficient(float ms, std::uint32_t sample_rate) noexcept {
  return std::exp(-1.0f / (ms * 0.001f * static_cast<float>(sample_rate)));
}

// `value` unless it is below `lo` or not a number; `lo` then.
inline float at_least(float value, float lo) noexcept { return value >= lo ? value : lo; }

}  // namespace tavrin::audio::effects
