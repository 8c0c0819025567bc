#include "audio/effects/noise_suppressor/estimator.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio::effects::noise_suppressor {

namespace {

// Speech presence: a-priori SNR of 13 dB assumed under speech, equal prior odds.
constexpr float XI_SPEECH = 20.0f;
constexpr float PRESENCE_SMOOTHING = 0.9f;
constexpr float PRESENCE_CAP = 0.95f;
constexpr float NOISE_SMOOTHING = 0.95f;
constexpr float DD_ALPHA = 0.96f;
constexpr float XI_FLOOR = 0.0031623f;  // -25 dB
constexpr float POWER_FLOOR = 1e-12f;
// Noise that is there most of the time but rises and falls, like many talkers at once, leaves
// the presence-driven estimate down in its dips, far under its mean. A slow percentile of each
// channel's power bounds the estimate from below: the level exceeded 40 % of the time, taken at
// 0.75. Steady noise has its 60th percentile at or below its mean (0.92 of it for a single bin),
// so there the bound stays under the presence-driven estimate.
constexpr float PERCENTILE = 0.6f;
constexpr float PERCENTILE_SCALE = 0.75f;
// Once settled the percentile moves by 0.06 dB a frame at most (3.6 dB/s up), so speech that
// holds a channel for a while lifts it only a little. Starting out it moves like a running
// sample percentile, by WARMUP_STEP_DB / n in frame n, until that shrinks to the settled step
// after 4 s: a suppressor started in noise finds the noise's level within its first second.
constexpr float PERCENTILE_STEP_DB = 0.06f;
constexpr float WARMUP_STEP_DB = 24.0f;
constexpr std::uint32_t WARMUP_FRAMES = 400;
// Power staying under the percentile means the noise has fallen: each frame of such a run makes
// the next step down a tenth larger, up to 20 times, so the bound lets go within a few seconds of
// a floor that drops by 30 dB.
constexpr float FALL_RUN_FRAMES = 10.0f;
constexpr float FALL_MAX_FACTOR = 20.0f;
// A Wiener gain raised to 0.75: a little less suppression where the SNR is low, which costs
// less speech than it leaves noise (measured on speech in white, pink and babble noise).
constexpr float GAIN_EXPONENT = 0.75f;

float gain_of(float xi) noexcept { return std::pow(xi / (1.0f + xi), GAIN_EXPONENT); }

}  // namespace

template <std::size_t N>
void SnrTracker<N>::update(std::span<const float, N> power, std::span<float, N> gains,
                           std::span<float, N> xi) noexcept {
  // Digital silence (a source that starts late or pauses, a muted device) tells nothing of the
  // noise. Tracked through it, every estimate would sink some 100 dB under the noise that
  // follows and take seconds to climb back while that noise passes; they hold instead.
  if (std::ranges::all_of(power, [](float p) { return p <= POWER_FLOOR; })) {
    if (!started_) noise_.fill(POWER_FLOOR);
    std::ranges::fill(xi, XI_FLOOR);
    std::ranges::fill(gains, gain_of(XI_FLOOR));
    return;
  }
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < N; ++i) {
      noise_[i] = std::max(power[i], POWER_FLOOR);
      last_gain_[i] = 1.0f;
      last_post_snr_[i] = 1.0f;
      level_db_[i] = 10.0f * std::log10(noise_[i]);
    }
  }
  if (frames_ < WARMUP_FRAMES) ++frames_;
  const float step_db = std::max(PERCENTILE_STEP_DB, WARMUP_STEP_DB / static_cast<float>(frames_));
  for (std::size_t i = 0; i < N; ++i) {
    const float p = std::max(power[i], POWER_FLOOR);
    float presence = 1.0f / (1.0f + (1.0f + XI_SPEECH) * std::exp(-(p / noise_[i]) * XI_SPEECH / (1.0f + XI_SPEECH)));
    // A channel that looks like speech for too long is re-read as noise, so a rising floor is followed.
    presence_[i] = PRESENCE_SMOOTHING * presence_[i] + (1.0f - PRESENCE_SMOOTHING) * presence;
    if (presence_[i] > PRESENCE_CAP) presence = std::min(presence, PRESENCE_CAP);
    const float expected_noise = (1.0f - presence) * p + presence * noise_[i];
    noise_[i] = std::max(NOISE_SMOOTHING * noise_[i] + (1.0f - NOISE_SMOOTHING) * expected_noise, POWER_FLOOR);
    // Up by (1 - q) steps, down by q steps: it settles where the power is below it a fraction q of the time.
    const bool above = 10.0f * std::log10(p) > level_db_[i];
    below_run_[i] = above ? 0 : std::min(below_run_[i] + 1, 1000u);
    const float fall =
        above ? 1.0f : std::min(1.0f + static_cast<float>(below_run_[i]) / FALL_RUN_FRAMES, FALL_MAX_FACTOR);
    const float step = fall * step_db;
    level_db_[i] += above ? step * PERCENTILE : -step * (1.0f - PERCENTILE);
    noise_[i] = std::max(noise_[i], PERCENTILE_SCALE * std::pow(10.0f, level_db_[i] / 10.0f));

    const float post_snr = p / noise_[i];
    xi[i] = std::max(DD_ALPHA * last_gain_[i] * last_gain_[i] * last_post_snr_[i] +
                         (1.0f - DD_ALPHA) * std::max(post_snr - 1.0f, 0.0f),
                     XI_FLOOR);
    gains[i] = gain_of(xi[i]);
    last_gain_[i] = gains[i];
    last_post_snr_[i] = post_snr;
  }
}

template class SnrTracker<NB_ERB>;
template class SnrTracker<NB_DF>;

bool StatisticalNetworks::step(const HopFeatures& features, HopOutputs& out) noexcept {
  newest_ = (newest_ + 1) % delayed_.size();
  Estimate& e = delayed_[newest_];
  bands_.update(features.band_power, e.band_gains, band_xi_);
  // The DC bin is real-valued: alone its power is too erratic to track, so it shares bin 1's.
  const auto& x = features.spectrum;
  for (std::size_t k = 1; k < NB_DF; ++k) bin_power_[k] = std::norm(x[k]);
  bin_power_[0] = 0.5f * (std::norm(x[0]) + bin_power_[1]);
  bins_.update(bin_power_, e.bin_gains, bin_xi_);

  const auto& widths = erb_band_widths();
  float speech_total = 0.0f;
  float noise_total = 0.0f;
  // The lowest band (below 100 Hz) carries little speech and, under rumbling noise, most of the
  // frame's noise energy and variance: it is left out of the frame's SNR.
  for (std::size_t b = 1; b < NB_ERB; ++b) {
    const float bins = static_cast<float>(widths[b]);
    speech_total += band_xi_[b] * bands_.noise()[b] * bins;
    noise_total += bands_.noise()[b] * bins;
  }
  e.lsnr_db = std::clamp(10.0f * std::log10(speech_total / noise_total), LSNR_MIN_DB, LSNR_MAX_DB);

  // The frame being enhanced is two hops old, so the estimator looks ahead: a gain never falls
  // below the next frame's, which keeps the decision-directed estimate from clipping onsets, and
  // a frame counts as noise only when its neighbours on both sides do as well.
  const Estimate& target = delayed_[(newest_ + 1) % delayed_.size()];
  const Estimate& next = delayed_[(newest_ + 2) % delayed_.size()];
  for (std::size_t b = 0; b < NB_ERB; ++b) out.gains[b] = std::max(target.band_gains[b], next.band_gains[b]);
  out.lsnr_db = previous_lsnr_;
  for (const Estimate& frame : delayed_) out.lsnr_db = std::max(out.lsnr_db, frame.lsnr_db);
  previous_lsnr_ = target.lsnr_db;
  for (auto& tap : out.coefs) tap.fill(Complex{});
  for (std::size_t k = 0; k < NB_DF; ++k) {
    out.coefs[DF_ORDER - 1 - DF_LOOKAHEAD][k] = Complex(std::max(target.bin_gains[k], next.bin_gains[k]), 0.0f);
  }
  return true;
}

}  // namespace tavrin::audio::effects::noise_suppressor
