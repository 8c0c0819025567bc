#pragma once

// Signals and measurements shared by the effect tests and benchmarks.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tavrin::audio::effects::test {

// `frames` interleaved frames of a sine of `peak` amplitude on each of `channels` channels.
inline std::vector<float> sine(double frequency, double peak, std::size_t frames, std::size_t channels,
                               double sample_rate = 48000.0, double phase = 0.0) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<float>(peak * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(f) / sample_rate + phase));
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

// Amplitude of the `frequency` component of one channel of interleaved `samples`, over frames
// [first, first + count): a correlation with sine and cosine, exact for whole periods.
inline double amplitude_at(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                           double frequency, std::size_t first, std::size_t count, double sample_rate = 48000.0) {
  double s = 0.0;
  double c = 0.0;
  for (std::size_t f = first; f < first + count; ++f) {
    const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(f) / sample_rate;
    const double v = samples[f * channels + channel];
    s += v * std::sin(w);
    c += v * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(count);
}

inline double to_db(double linear) { return 20.0 * std::log10(linear); }

}  // namespace tavrin::audio::effects::test
