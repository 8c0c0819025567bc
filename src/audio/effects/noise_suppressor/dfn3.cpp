/*
 * Suppresses noise one hop at a time: a windowed FFT gives features for the networks, whose
 * outputs reshape a delayed spectrum that the inverse FFT and overlap-add turn back into samples.
 * `process_hop` fixes the order: `analyse` adds the newest spectrum to the ring `spectra_`,
 * `features` reads it, the networks fill `outputs_`, `enhance` builds `enhanced_` and `synthesise`
 * consumes it. Overlap memories, running means and the ring carry over between hops, so each
 * stream needs its own engine and must be fed in order. `create` sets up the transforms these
 * steps call.
 */
#include "audio/effects/noise_suppressor/dfn3.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::audio::effects::noise_suppressor {

namespace {

// Frames overlap by half: one hop of memory on each side.
static_assert(FFT_SIZE == 2 * HOP);

constexpr float ERB_SCALE = 9.265f;
constexpr float ERB_BANDWIDTH_HZ = 24.7f;

// Maps 0 Hz to 0 and 1000 Hz to about 15.6. `erb_to_freq` is its inverse; log1p and expm1 keep
// precision near zero.
float freq_to_erb(float hz) { return ERB_SCALE * std::log1p(hz / (ERB_BANDWIDTH_HZ * ERB_SCALE)); }
float erb_to_freq(float erb) { return ERB_BANDWIDTH_HZ * ERB_SCALE * std::expm1(erb / ERB_SCALE); }

// Equal steps on the ERB scale, rounded to bins, no band narrower than MIN_ERB_FREQS; a band
// widened to that minimum takes its extra bins from the next one.
std::array<std::size_t, NB_ERB> make_erb_widths() {
  std::array<std::size_t, NB_ERB> widths{};
  const float bin_hz = static_cast<float>(MODEL_RATE) / static_cast<float>(FFT_SIZE);
  const float low = freq_to_erb(0.0f);
  const float step = (freq_to_erb(static_cast<float>(MODEL_RATE) / 2.0f) - low) / static_cast<float>(NB_ERB);
  std::size_t previous = 0;
  std::size_t over = 0;
  for (std::size_t i = 1; i <= NB_ERB; ++i) {
    const auto edge = static_cast<std::size_t>(std::lround(erb_to_freq(low + static_cast<float>(i) * step) / bin_hz));
    // `over` is the number of bins the previous band borrowed. With a minimum of 2, for example,
    // previous edge 1, over 1 and edge 3 leave raw 1, so the band is widened to 2 and borrows 1 in
    // turn. The comparison first keeps the unsigned subtraction from wrapping.
    const std::size_t raw = edge > previous + over ? edge - previous - over : 0;
    std::size_t width = raw;
    if (raw < MIN_ERB_FREQS) {
      over = MIN_ERB_FREQS - raw;
      width = MIN_ERB_FREQS;
    } else {
      over = 0;
    }
    widths[i - 1] = width;
    previous = edge;
  }
  widths[NB_ERB - 1] += 1;  // the Nyquist bin
  std::size_t total = 0;
  for (std::size_t w : widths) total += w;
  // Bins borrowed by the last band have no next band to come from. Trimming them keeps the sum
  // within FREQS, which the loops that walk bins by band width rely on.
  if (total > FREQS) widths[NB_ERB - 1] -= total - FREQS;
  return widths;
}

// Vorbis window: w[n]² + w[n + HOP]² = 1, so windowed analysis and synthesis reconstruct.
std::array<float, FFT_SIZE> vorbis_window() {
  std::array<float, FFT_SIZE> w{};
  for (std::size_t n = 0; n < FFT_SIZE; ++n) {
    // Half a frame later this sine becomes the cosine of the same angle, so the two values of s²
    // add to 1. The outer sines are then also a sine and cosine pair, whose squares add to 1.
    const double s = std::sin(std::numbers::pi * (static_cast<double>(n) + 0.5) / static_cast<double>(FFT_SIZE));
    w[n] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  return w;
}

}  // namespace

const std::array<std::size_t, NB_ERB>& erb_band_widths() noexcept {
  static const std::array<std::size_t, NB_ERB> widths = make_erb_widths();
  return widths;
}

// Takes ownership of the networks. On a failed setup the early return destroys the engine, and its
// destructor releases a transform that was already set up.
std::expected<std::unique_ptr<Dfn3Engine>, std::string> Dfn3Engine::create(std::unique_ptr<Dfn3Networks> networks,
                                                                           const EngineParams& params) {
  if (!networks) return std::unexpected(std::string("dfn3 engine: no networks"));
  std::unique_ptr<Dfn3Engine> engine(new Dfn3Engine(std::move(networks), params));
  // Forward unscaled; the inverse undoes the forward's scale of 1 / FFT_SIZE applied per frame.
  const float one = 1.0f;
  const int len = static_cast<int>(FFT_SIZE);
  // The scale must be a float for this transform type, and the flag permits buffers without SIMD
  // alignment.
  if (const int rc =
          av_tx_init(&engine->forward_, &engine->forward_fn_, AV_TX_FLOAT_RDFT, 0, len, &one, AV_TX_UNALIGNED);
      rc < 0) {
    return std::unexpected(fmt::format("dfn3 engine: fft setup failed: error {}", rc));
  }
  if (const int rc =
          av_tx_init(&engine->inverse_, &engine->inverse_fn_, AV_TX_FLOAT_RDFT, 1, len, &one, AV_TX_UNALIGNED);
      rc < 0) {
    return std::unexpected(fmt::format("dfn3 engine: inverse fft setup failed: error {}", rc));
  }
  return engine;
}

// `norm_alpha_` is the share of a running mean kept per hop, the exponential of minus hop time
// over NORM_TAU_S, so the averaging time does not depend on the hop size.
Dfn3Engine::Dfn3Engine(std::unique_ptr<Dfn3Networks> networks, const EngineParams& params)
    : networks_(std::move(networks)),
      min_thresh_db_(params.min_thresh_db),
      max_erb_thresh_db_(params.max_erb_thresh_db),
      max_df_thresh_db_(params.max_df_thresh_db),
      norm_alpha_(std::exp(-static_cast<float>(HOP) / static_cast<float>(MODEL_RATE) / NORM_TAU_S)),
      window_(vorbis_window()) {
  set_atten_lim(params.atten_lim_db);
  set_post_filter_beta(params.post_filter ? params.post_filter_beta : 0.0f);
  std::size_t bin = 0;
  const auto& widths = erb_band_widths();
  for (std::size_t b = 0; b < NB_ERB; ++b) {
    // Gives each bin its band, so `enhance` can look up gains directly. The 8-bit index limits
    // NB_ERB to 256.
    for (std::size_t i = 0; i < widths[b]; ++i) band_of_[bin++] = static_cast<std::uint8_t>(b);
  }
  // Running means start where speech-free input settles: -60 dB at the bottom to -90 dB at the
  // top, and magnitudes from 0.001 down to 0.0001.
  for (std::size_t b = 0; b < NB_ERB; ++b) {
    erb_mean_[b] = -60.0f - 30.0f * static_cast<float>(b) / static_cast<float>(NB_ERB - 1);
  }
  for (std::size_t k = 0; k < NB_DF; ++k) {
    df_scale_[k] = 0.001f - 0.0009f * static_cast<float>(k) / static_cast<float>(NB_DF - 1);
  }
}

Dfn3Engine::~Dfn3Engine() {
  av_tx_uninit(&forward_);
  av_tx_uninit(&inverse_);
}

void Dfn3Engine::set_atten_lim(float db) noexcept {
  // The sign is ignored: 20 and -20 both give 0.1, the share of noisy signal kept. Infinity or NaN
  // gives 0, which means no limit on the suppression, and 0 dB gives 1, which passes the noisy
  // signal unchanged.
  atten_lim_ = std::isfinite(db) ? std::pow(10.0f, -std::abs(db) / 20.0f) : 0.0f;
}

void Dfn3Engine::set_post_filter_beta(float beta) noexcept {
  // Zero, negative and NaN values all switch the filter off.
  post_filter_ = beta > 0.0f;
  beta_ = post_filter_ ? beta : 0.0f;
}

void Dfn3Engine::set_thresholds(float min_db, float max_erb_db, float max_df_db) noexcept {
  min_thresh_db_ = min_db;
  max_erb_thresh_db_ = max_erb_db;
  max_df_thresh_db_ = max_df_db;
}

void Dfn3Engine::analyse(std::span<const float, HOP> in) noexcept {
  // The frame is the previous hop followed by the new one. The old hop must be windowed before the
  // copy below replaces it.
  for (std::size_t n = 0; n < HOP; ++n) frame_[n] = analysis_mem_[n] * window_[n];
  for (std::size_t n = 0; n < HOP; ++n) frame_[HOP + n] = in[n] * window_[HOP + n];
  std::ranges::copy(in, analysis_mem_.begin());
  // Overwrites the oldest of the DF_ORDER spectra; afterwards the slot after `newest_` is the
  // oldest.
  newest_ = (newest_ + 1) % DF_ORDER;
  auto& spectrum = spectra_[newest_];
  forward_fn_(forward_, spectrum.data(), frame_.data(), static_cast<std::ptrdiff_t>(sizeof(Complex)));
  const float norm = 1.0f / static_cast<float>(FFT_SIZE);
  for (auto& x : spectrum) x *= norm;
}

void Dfn3Engine::features() noexcept {
  const auto& spectrum = spectra_[newest_];
  const auto& widths = erb_band_widths();
  std::size_t bin = 0;
  const float a = norm_alpha_;
  for (std::size_t b = 0; b < NB_ERB; ++b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < widths[b]; ++i, ++bin) sum += std::norm(spectrum[bin]);
    band_power_[b] = sum / static_cast<float>(widths[b]);
    // The small offset keeps the logarithm finite: an all-zero band reads -100 dB.
    const float db = 10.0f * std::log10(band_power_[b] + 1e-10f);
    // The mean is updated before it is subtracted, so the feature is the distance from the old
    // mean times `a`, divided by 40.
    erb_mean_[b] = db * (1.0f - a) + erb_mean_[b] * a;
    erb_feat_[b] = (db - erb_mean_[b]) / 40.0f;
  }
  for (std::size_t k = 0; k < NB_DF; ++k) {
    df_scale_[k] = std::abs(spectrum[k]) * (1.0f - a) + df_scale_[k] * a;
    // Divides by the root of the running magnitude, which evens out level while keeping the phase.
    df_feat_[k] = spectrum[k] / std::sqrt(df_scale_[k]);
  }
}

void Dfn3Engine::enhance(const HopOutputs& net) noexcept {
  // Picks the spectrum CONV_LOOKAHEAD hops back, so newer hops serve as look-ahead and the output
  // lags by that much. Adding DF_ORDER avoids unsigned wrap: with order 5, look-ahead 2 and newest
  // 1, the slot is 4.
  const auto& noisy = spectra_[(newest_ + DF_ORDER - CONV_LOOKAHEAD) % DF_ORDER];
  enhanced_ = noisy;
  const float lsnr = net.lsnr_db;
  // The estimated SNR picks the work: below the minimum the frame is cleared, above the ERB limit
  // it passes as it is, and between them band gains apply, with deep filtering added at or below
  // its own limit.
  if (lsnr < min_thresh_db_) {
    last_stage_ = Stage::NoiseOnly;
    enhanced_.fill(Complex{});
  } else if (lsnr > max_erb_thresh_db_) {
    last_stage_ = Stage::Clean;
  } else {
    last_stage_ = lsnr > max_df_thresh_db_ ? Stage::ErbOnly : Stage::ErbAndDf;
    for (std::size_t k = 0; k < FREQS; ++k) enhanced_[k] *= net.gains[band_of_[k]];
    if (last_stage_ == Stage::ErbAndDf) {
      for (std::size_t k = 0; k < NB_DF; ++k) {
        Complex sum{};
        for (std::size_t i = 0; i < DF_ORDER; ++i) {
          // Runs from the oldest spectrum at i = 0 to the newest, so the coefficients must follow
          // that order. The sum uses unmodified spectra and replaces the band gain in the lowest
          // NB_DF bins.
          sum += spectra_[(newest_ + 1 + i) % DF_ORDER][k] * net.coefs[i][k];
        }
        enhanced_[k] = sum;
      }
    }
    if (post_filter_) {
      // Bins already pulled down are pulled down further, by up to (1 + beta) more.
      constexpr float eps = 1e-12f;
      for (std::size_t k = 0; k < FREQS; ++k) {
        const float g = std::clamp(std::abs(enhanced_[k]) / (std::abs(noisy[k]) + eps), eps, 1.0f);
        const float g_sin = g * std::sin(std::numbers::pi_v<float> / 2.0f * g);
        // Equals 1 / sin(pi/2 x g), so a bin at full gain is unchanged. With beta 0.02 and g 0.1
        // the ratio is about 6.4 and the factor 1.02 / 1.82 = 0.56. The lower clamp keeps the
        // divisor above zero.
        const float ratio = g / g_sin;
        enhanced_[k] *= (1.0f + beta_) / (1.0f + beta_ * ratio * ratio);
      }
    }
  }
  const float lim = atten_lim_;
  // Applies to every stage: with a 20 dB limit, a frame cleared as noise still carries 0.1 of the
  // noisy signal.
  for (std::size_t k = 0; k < FREQS; ++k) enhanced_[k] = noisy[k] * lim + enhanced_[k] * (1.0f - lim);
}

void Dfn3Engine::synthesise(std::span<float, HOP> out) noexcept {
  // The inverse transform overwrites its input. `enhanced_` can be spent because the next hop
  // refills it, while the spectra in the ring are still needed.
  inverse_fn_(inverse_, frame_.data(), enhanced_.data(), static_cast<std::ptrdiff_t>(sizeof(float)));
  // The second windowing makes the overlapping halves sum to the original level.
  for (std::size_t n = 0; n < FFT_SIZE; ++n) frame_[n] *= window_[n];
  for (std::size_t n = 0; n < HOP; ++n) out[n] = frame_[n] + synthesis_mem_[n];
  // Saved only after the old tail has been added to the output above.
  std::copy(frame_.begin() + HOP, frame_.end(), synthesis_mem_.begin());
}

bool Dfn3Engine::process_hop(std::span<const float, HOP> in, std::span<float, HOP> out) noexcept {
  analyse(in);
  features();
  const HopFeatures hop{std::span<const float, NB_ERB>(erb_feat_), std::span<const Complex, NB_DF>(df_feat_),
                        std::span<const float, NB_ERB>(band_power_),
                        std::span<const Complex, FREQS>(spectra_[newest_])};
  if (!networks_->step(hop, outputs_)) {
    // The frame still passes through synthesis, so the next hops overlap-add cleanly.
    enhanced_.fill(Complex{});
    synthesise(out);
    // `synthesise` has just written the previous hop's tail to `out`; clearing it makes a failed
    // hop fully silent.
    std::fill(out.begin(), out.end(), 0.0f);
    return false;
  }
  enhance(outputs_);
  synthesise(out);
  return true;
}

}  // namespace tavrin::audio::effects::noise_suppressor
