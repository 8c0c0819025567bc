#pragma once

#include "audio/effects/effect_control.h"
#include "audio/effects/simd_clones.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrin::audio::effects::eq {

inline constexpr std::size_t CROSSOVERS = EQ_BANDS - 1;
// Geometric means of neighbouring band centres 32, 64, 125 ... 16000 Hz.
inline constexpr std::array<float, CROSSOVERS> CROSSOVER_HZ{45.2548f,  89.4427f,  176.7767f, 353.5534f, 707.1068f,
                                                            1414.2136f, 2828.427f, 5656.854f, 11313.709f};

// Left and right side by side in one register: the equaliser runs both channels through the
// same coefficients at once.
using StereoSample = double __attribute__((vector_size(2 * sizeof(double))));

// A second-order section, stepped in transposed direct form II. Double precision: the lowest
// crossovers sit so close to DC that single-precision coefficients miss unit gain in the
// passband by up to 0.015 dB, and the bands would no longer sum flat.
template <typename T>
struct BasicBiquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  T z1{}, z2{};

  T step(T x) noexcept {
    const T y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// A 4th-order Linkwitz-Riley section: one Butterworth biquad twice.
template <typename T>
struct BasicSection {
  std::array<BasicBiquad<T>, 2> stages;

  T step(T x) noexcept { return stages[1].step(stages[0].step(x)); }
};

using Biquad = BasicBiquad<double>;
using Section = BasicSection<double>;

// The Butterworth lowpass and highpass of each crossover at one sample rate, and the all-pass
// their 4th-order pair sums to.
struct CrossoverDesign {
  std::array<Biquad, CROSSOVERS> lowpass;
  std::array<Biquad, CROSSOVERS> highpass;
  std::array<Biquad, CROSSOVERS> allpass;
};
CrossoverDesign design_crossovers(std::uint32_t sample_rate) noexcept;

// All-pass sections the bands need: band k passes those of crossovers k + 1 ... 9.
inline constexpr std::size_t COMPENSATIONS = CROSSOVERS * (CROSSOVERS - 1) / 2;

// The band split of one channel (T double) or of a stereo pair (T StereoSample): at each
// crossover, ascending, a lowpass section takes a band off the remainder and a highpass section
// passes the rest on. Each band then passes the all-pass (lowpass plus highpass) of every later
// crossover, so that it stays in phase with the bands split off after it and the ten bands at
// unity sum to a flat response. The gains weight the finished bands, so a new gain holds from
// the next sample on.
template <typename T>
class BasicChain {
 public:
  explicit BasicChain(std::uint32_t sample_rate) noexcept {
    const CrossoverDesign design = design_crossovers(sample_rate);
    std::size_t compensation = 0;
    for (std::size_t k = 0; k < CROSSOVERS; ++k) {
      lowpass_[k].stages.fill(fresh(design.lowpass[k]));
      highpass_[k].stages.fill(fresh(design.highpass[k]));
      for (std::size_t later = k + 1; later < CROSSOVERS; ++later) allpass_[compensation++] = fresh(design.allpass[later]);
    }
  }

  // RT (output worker): one sample (or pair) through the tree, bands weighted by linear `gains`.
  T process(T x, const std::array<float, EQ_BANDS>& gains) noexcept {
    T rest = x;
    T sum{};
    std::size_t compensation = 0;
    for (std::size_t k = 0; k < CROSSOVERS; ++k) {
      T band = lowpass_[k].step(rest);
      rest = highpass_[k].step(rest);
      for (std::size_t later = k + 1; later < CROSSOVERS; ++later) band = allpass_[compensation++].step(band);
      sum += band * static_cast<double>(gains[k]);
    }
    return sum + rest * static_cast<double>(gains[CROSSOVERS]);
  }

  const std::array<BasicSection<T>, CROSSOVERS>& lowpass() const noexcept { return lowpass_; }
  const std::array<BasicSection<T>, CROSSOVERS>& highpass() const noexcept { return highpass_; }

 private:
  static BasicBiquad<T> fresh(const Biquad& q) noexcept { return {q.b0, q.b1, q.b2, q.a1, q.a2, T{}, T{}}; }

  std::array<BasicSection<T>, CROSSOVERS> lowpass_;
  std::array<BasicSection<T>, CROSSOVERS> highpass_;
  std::array<BasicBiquad<T>, COMPENSATIONS> allpass_;  // band 1's eight, then band 2's seven, ...
};

using ChannelChain = BasicChain<double>;
using StereoChain = BasicChain<StereoSample>;

// Two stereo second-order sections side by side (lanes: first left, first right, second left,
// second right), stepped like BasicBiquad with coefficients per lane.
// Trivially constructible on purpose: clang 16 emits no implicit constructor for a target_clones
// body that would need one. Value-initialise (`{}`) for a section at rest.
struct QuadBiquad {
  simd::F64x4 b0, b1, b2, a1, a2;
  simd::F64x4 z1, z2;
};

// One stereo frame of every band in pairs: bands (0, 1), (2, 3), (4, 5), (6, 7), then band 8
// and the remainder after the last crossover.
struct FramePairs {
  simd::F64x4 pair[5];
};

// The band split of StereoChain with the same sections and the same arithmetic per section,
// run over a block one crossover at a time: the lowpass and highpass of a crossover share one
// register, and every band that takes a crossover's all-pass takes it in the same loop, in
// pairs. Each loop steps independent sections only, which keeps the vector units busy where the
// per-sample tree waits on one section after another.
class BlockChain {
 public:
  static constexpr std::size_t TILE = 64;  // frames held in registers' reach at once
  // Crossover j's all-pass runs on bands 0 .. j - 1: (j + 1) / 2 pairs.
  static constexpr std::size_t ALLPASS_PAIRS = 20;

  explicit BlockChain(std::uint32_t sample_rate) noexcept;

  // RT: `frames` interleaved stereo frames in place, bands weighted by linear `gains`.
  void process(float* samples, std::size_t frames, const std::array<float, EQ_BANDS>& gains) noexcept;

 private:
  std::array<std::array<QuadBiquad, 2>, CROSSOVERS> split_{};  // lanes: lowpass L R, highpass L R
  std::array<QuadBiquad, ALLPASS_PAIRS> allpass_{};
  std::array<FramePairs, TILE> work_{};
};

// The "eq" node: ten bands, gains read once per block and applied without smoothing.
class EqEffect {
 public:
  // An instance on the node's existing cells with a fresh chain for the stereo pair.
  static EqEffect from_state(EqControl control, std::uint32_t sample_rate);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // `samples` holds interleaved stereo frames; `frames` of them are processed.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

 private:
  EqEffect(EqControl control, std::uint32_t sample_rate);

  EqControl control_;
  // On the heap: about 19 kB that would otherwise size every effect instance of every graph,
  // whatever its kind.
  std::unique_ptr<BlockChain> chain_;
};

}  // namespace tavrin::audio::effects::eq
