#include "audio/effects/noise_suppressor/estimator.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::noise_suppressor {

namespace {

// Speech presence: a-priori SNR of 15 dB assumed under speech, equal prior odds.
constexpr float XI_SPEECH = 31.622777f;
constexpr float PRESENCE_SMOOTHING = 0.9f;
constexpr float PRESENCE_CAP = 0.99f;
constexpr float NOISE_SMOOTHING = 0.8f;
constexpr float DD_ALPHA = 0.98f;
constexpr float XI_FLOOR = 0.0031623f;  // -25 dB
constexpr float POWER_FLOOR = 1e-12f;

}  // namespace

StatisticalNetworks::Estimate StatisticalNetworks::estimate(std::span<const float, NB_ERB> power) noexcept {
  if (!started_) {
    started_ = true;
    for (std::size_t b = 0; b < NB_ERB; ++b) {
      noise_[b] = std::max(power[b], POWER_FLOOR);
      last_gain_[b] = 1.0f;
      last_post_snr_[b] = 1.0f;
    }
  }
  const auto& widths = erb_band_widths();
  Estimate e;
  float speech_total = 0.0f;
  float noise_total = 0.0f;
  for (std::size_t b = 0; b < NB_ERB; ++b) {
    const float p = std::max(power[b], POWER_FLOOR);
    float presence = 1.0f / (1.0f + (1.0f + XI_SPEECH) *
                                        std::exp(-(p / noise_[b]) * XI_SPEECH / (1.0f + XI_SPEECH)));
    // A band that looks like speech for too long is re-read as noise, so a rising floor is followed.
    presence_[b] = PRESENCE_SMOOTHING * presence_[b] + (1.0f - PRESENCE_SMOOTHING) * presence;
    if (presence_[b] > PRESENCE_CAP) presence = std::min(presence, PRESENCE_CAP);
    const float expected_noise = (1.0f - presence) * p + presence * noise_[b];
    noise_[b] = std::max(NOISE_SMOOTHING * noise_[b] + (1.0f - NOISE_SMOOTHING) * expected_noise, POWER_FLOOR);

    const float post_snr = p / noise_[b];
    const float xi = std::max(DD_ALPHA * last_gain_[b] * last_gain_[b] * last_post_snr_[b] +
                                  (1.0f - DD_ALPHA) * std::max(post_snr - 1.0f, 0.0f),
                              XI_FLOOR);
    const float gain = xi / (1.0f + xi);
    e.gains[b] = gain;
    last_gain_[b] = gain;
    last_post_snr_[b] = post_snr;
    const float bins = static_cast<float>(widths[b]);
    speech_total += xi * noise_[b] * bins;
    noise_total += noise_[b] * bins;
  }
  e.lsnr_db = std::clamp(10.0f * std::log10(speech_total / noise_total), LSNR_MIN_DB, LSNR_MAX_DB);
  return e;
}

bool StatisticalNetworks::step(const HopFeatures& features, HopOutputs& out) noexcept {
  newest_ = (newest_ + 1) % delayed_.size();
  delayed_[newest_] = estimate(features.band_power);
  const Estimate& target = delayed_[(newest_ + 1) % delayed_.size()];
  out.gains = target.gains;
  out.lsnr_db = target.lsnr_db;
  for (auto& tap : out.coefs) tap.fill(Complex{});
  const auto& widths = erb_band_widths();
  std::size_t bin = 0;
  for (std::size_t b = 0; b < NB_ERB && bin < NB_DF; ++b) {
    for (std::size_t i = 0; i < widths[b] && bin < NB_DF; ++i, ++bin) {
      out.coefs[DF_ORDER - 1 - DF_LOOKAHEAD][bin] = Complex(target.gains[b], 0.0f);
    }
  }
  return true;
}

}  // namespace tavrin::audio::effects::noise_suppressor
