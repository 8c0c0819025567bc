#pragma once

#include "audio/effects/effect_control.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::audio::effects::eq {

inline constexpr std::size_t CROSSOVERS = EQ_BANDS - 1;
// Geometric means of neighbouring band centres 32, 64, 125 ... 16000 Hz.
inline constexpr std::array<float, CROSSOVERS> CROSSOVER_HZ{45.2548f,  89.4427f,  176.7767f, 353.5534f, 707.1068f,
                                                            1414.2136f, 2828.427f, 5656.854f, 11313.709f};

// A second-order section, stepped in transposed direct form II. Double precision: the lowest
// crossovers sit so close to DC that single-precision coefficients miss unit gain in the
// passband by up to 0.015 dB, and the bands would no longer sum flat.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;

  double step(double x) noexcept {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// A 4th-order Linkwitz-Riley section: one Butterworth biquad twice.
struct Section {
  std::array<Biquad, 2> stages;

  double step(double x) noexcept { return stages[1].step(stages[0].step(x)); }
};

// All-pass sections the bands need: band k passes those of crossovers k + 1 ... 9.
inline constexpr std::size_t COMPENSATIONS = CROSSOVERS * (CROSSOVERS - 1) / 2;

// The band split of one channel: at each crossover, ascending, a lowpass section takes a band
// off the remainder and a highpass section passes the rest on. Each band then passes the
// all-pass (lowpass plus highpass) of every later crossover, so that it stays in phase with the
// bands split off after it and the ten bands at unity sum to a flat response. The gains weight
// the finished bands, so a new gain holds from the next sample on.
class ChannelChain {
 public:
  explicit ChannelChain(std::uint32_t sample_rate) noexcept;

  // RT (output worker): one sample through the tree, bands weighted by linear `gains`.
  float process(float x, const std::array<float, EQ_BANDS>& gains) noexcept {
    double rest = x;
    double sum = 0.0;
    std::size_t compensation = 0;
    for (std::size_t k = 0; k < CROSSOVERS; ++k) {
      double band = lowpass_[k].step(rest);
      rest = highpass_[k].step(rest);
      for (std::size_t later = k + 1; later < CROSSOVERS; ++later) band = allpass_[compensation++].step(band);
      sum += band * static_cast<double>(gains[k]);
    }
    return static_cast<float>(sum + rest * static_cast<double>(gains[CROSSOVERS]));
  }

  const std::array<Section, CROSSOVERS>& lowpass() const noexcept { return lowpass_; }
  const std::array<Section, CROSSOVERS>& highpass() const noexcept { return highpass_; }

 private:
  std::array<Section, CROSSOVERS> lowpass_;
  std::array<Section, CROSSOVERS> highpass_;
  std::array<Biquad, COMPENSATIONS> allpass_;  // band 1's eight, then band 2's seven, ...
};

// The "eq" node: ten bands, gains read once per block and applied without smoothing.
class EqEffect {
 public:
  // An instance on the node's existing cells with two fresh chains (left, right).
  static EqEffect from_state(EqControl control, std::uint32_t sample_rate) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // `samples` holds interleaved stereo frames; `frames` of them are processed.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

 private:
  EqEffect(EqControl control, std::uint32_t sample_rate) noexcept;

  EqControl control_;
  std::array<ChannelChain, 2> chains_;
};

}  // namespace tavrin::audio::effects::eq
