#pragma once

#include "audio/effects/effect_control.h"

#include <array>
#include <cstdint>
#include <span>

namespace tavrin::audio::effects::de_esser {

// The "deEsser" node: splits each channel with two cascaded second-order low-passes at the
// crossover frequency and compresses only the part above it.
class DeEsserEffect {
 public:
  // An instance on existing cells, the filter computed for the cell's frequency, all states 0.
  static DeEsserEffect from_state(DeEsserControl control, std::uint32_t sample_rate) noexcept;

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

 private:
  struct Coefficients {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  // A transposed direct form II section's state.
  struct Section {
    float s1 = 0.0f;
    float s2 = 0.0f;
  };
  struct Channel {
    std::array<Section, 2> sections;
    float envelope = 0.0f;
  };

  DeEsserEffect(DeEsserControl control, std::uint32_t sample_rate) noexcept;
  void design(float frequency) noexcept;

  DeEsserControl control_;
  std::uint32_t sample_rate_;
  float designed_for_ = 0.0f;  // Hz of the current coefficients
  Coefficients lowpass_;
  std::array<Channel, 2> channels_;
  float attack_;
  float release_;
};

}  // namespace tavrin::audio::effects::de_esser
