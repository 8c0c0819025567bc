#pragma once

// A statistical stand-in for the DeepFilterNet 3 networks, serving the same signal path when the
// build carries no model. Per ERB band, and per bin over the deep-filter range: a noise power
// tracked with a speech-presence estimate (Gerkmann & Hendriks, 2012) and bounded from below by a
// slow percentile of the power, so that fluctuating noise is not taken for its dips; a
// decision-directed a-priori SNR (Ephraim & Malah, 1984) and a Wiener-type gain. The ERB gains
// come from the bands; the deep filter is a single tap carrying each low bin's own gain, so that
// stage resolves the harmonics the bands cannot; the local SNR is the bands' a-priori estimate
// over the whole frame. It removes steady noise and some of a fluctuating one such as babble; it
// does not model speech.

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/effects/noise_suppressor/dfn3.h"

namespace tavrin::audio::effects::noise_suppressor {

// Noise and SNR tracking over N channels (bands or bins) of power.
template <std::size_t N>
class SnrTracker {
 public:
  // Updates with this frame's powers; writes the gains and the a-priori SNRs.
  void update(std::span<const float, N> power, std::span<float, N> gains, std::span<float, N> xi) noexcept;
  const std::array<float, N>& noise() const noexcept { return noise_; }

 private:
  bool started_ = false;
  std::array<float, N> noise_{};
  std::array<float, N> presence_{};  // smoothed speech-presence probability
  std::array<float, N> last_gain_{};
  std::array<float, N> last_post_snr_{};
  std::uint32_t frames_ = 0;                  // counted up to the end of the warm-up
  std::array<float, N> level_db_{};           // a slow percentile of the power
  std::array<std::uint32_t, N> below_run_{};  // frames in a row with the power under it
};

class StatisticalNetworks final : public Dfn3Networks {
 public:
  bool step(const HopFeatures& features, HopOutputs& out) noexcept override;

 private:
  struct Estimate {
    std::array<float, NB_ERB> band_gains{};
    std::array<float, NB_DF> bin_gains{};
    float lsnr_db = 0.0f;
  };

  SnrTracker<NB_ERB> bands_;
  SnrTracker<NB_DF> bins_;
  std::array<float, NB_ERB> band_xi_{};
  std::array<float, NB_DF> bin_power_{};
  std::array<float, NB_DF> bin_xi_{};
  // Estimates of the newest CONV_LOOKAHEAD + 1 frames: the path enhances the oldest of them.
  std::array<Estimate, CONV_LOOKAHEAD + 1> delayed_{};
  std::size_t newest_ = 0;
  float previous_lsnr_ = LSNR_MIN_DB;  // of the frame before the one being enhanced
};

}  // namespace tavrin::audio::effects::noise_suppressor
