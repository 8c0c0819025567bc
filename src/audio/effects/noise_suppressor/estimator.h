#pragma once

// A statistical stand-in for the DeepFilterNet 3 networks, serving the same signal path when the
// build carries no model: per ERB band a noise power tracked with a speech-presence estimate
// (Gerkmann & Hendriks, 2012), a decision-directed a-priori SNR (Ephraim & Malah, 1984) and a
// Wiener gain; the deep filter is a single tap carrying the band gain, and the local SNR is the
// a-priori estimate over the whole frame. It removes stationary noise; it does not model speech.

#include "audio/effects/noise_suppressor/dfn3.h"

#include <array>
#include <cstddef>

namespace tavrin::audio::effects::noise_suppressor {

class StatisticalNetworks final : public Dfn3Networks {
 public:
  bool step(const HopFeatures& features, HopOutputs& out) noexcept override;

 private:
  struct Estimate {
    std::array<float, NB_ERB> gains{};
    float lsnr_db = 0.0f;
  };

  Estimate estimate(std::span<const float, NB_ERB> power) noexcept;

  bool started_ = false;
  std::array<float, NB_ERB> noise_{};
  std::array<float, NB_ERB> presence_{};  // smoothed speech-presence probability
  std::array<float, NB_ERB> last_gain_{};
  std::array<float, NB_ERB> last_post_snr_{};
  // Estimates of the newest CONV_LOOKAHEAD + 1 frames: the path enhances the oldest of them.
  std::array<Estimate, CONV_LOOKAHEAD + 1> delayed_{};
  std::size_t newest_ = 0;
};

}  // namespace tavrin::audio::effects::noise_suppressor
