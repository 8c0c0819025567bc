#pragma once

#include "audio/effects/effect_control.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::audio::effects::reverb {

inline constexpr std::size_t COMBS = 8;
inline constexpr std::size_t ALLPASSES = 4;
// Filter lengths of the left channel at 44100 Hz; the right channel's are 23 samples longer.
inline constexpr std::array<std::uint32_t, COMBS> COMB_LENGTHS{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr std::array<std::uint32_t, ALLPASSES> ALLPASS_LENGTHS{556, 441, 341, 225};
inline constexpr std::uint32_t STEREO_SPREAD = 23;

// A filter length for `sample_rate`: the 44100 Hz length scaled by rate / 44100, at least 1.
std::size_t scaled_length(std::uint32_t length, std::uint32_t sample_rate) noexcept;

// The "reverb" node: per channel eight damped feedback combs in parallel, then four all-passes
// in series, fed from the mono sum of the input.
class ReverbEffect {
 public:
  // Allocates the sixteen comb and eight all-pass buffers for `sample_rate`.
  static ReverbEffect from_state(ReverbControl control, std::uint32_t sample_rate);

  // RT (output worker): no allocation, locks, logging or blocking calls.
  // Processes `frames` interleaved stereo frames of `samples`, or as many as it holds.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

 private:
  struct Comb {
    std::vector<float> buffer;
    std::size_t position = 0;
    float state = 0.0f;  // the damping low-pass
  };
  struct Allpass {
    std::vector<float> buffer;
    std::size_t position = 0;
  };
  struct Channel {
    std::array<Comb, COMBS> combs;
    std::array<Allpass, ALLPASSES> allpasses;
  };

  ReverbEffect(ReverbControl control, std::uint32_t sample_rate);

  ReverbControl control_;
  std::array<Channel, 2> channels_;
};

}  // namespace tavrin::audio::effects::reverb
