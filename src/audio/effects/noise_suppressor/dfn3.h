#pragma once

// The DeepFilterNet 3 signal path around its networks: STFT analysis (960-point window, hop
// 480), the two feature streams the networks read, the gains, deep filter, post-filter and
// attenuation limit they steer, and overlap-add synthesis. The networks sit behind Dfn3Networks,
// so that the same path serves the published model and the built-in estimator.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "audio/effects/noise_suppressor/speech_enhancer.h"

struct AVTXContext;

namespace tavrin::audio::effects::noise_suppressor {

inline constexpr std::size_t FFT_SIZE = 960;
inline constexpr std::size_t FREQS = FFT_SIZE / 2 + 1;
inline constexpr std::size_t NB_ERB = 32;
inline constexpr std::size_t NB_DF = 96;
inline constexpr std::size_t DF_ORDER = 5;
inline constexpr std::size_t DF_LOOKAHEAD = 2;
inline constexpr std::size_t CONV_LOOKAHEAD = 2;
inline constexpr std::size_t MIN_ERB_FREQS = 2;
inline constexpr float NORM_TAU_S = 1.0f;
// Local SNR range the networks are trained on.
inline constexpr float LSNR_MIN_DB = -15.0f;
inline constexpr float LSNR_MAX_DB = 35.0f;
// The output follows the input by the analysis overlap and the look-ahead frames.
inline constexpr std::size_t DELAY_SAMPLES = FFT_SIZE - HOP + CONV_LOOKAHEAD * HOP;

using Complex = std::complex<float>;

// Bins per ERB band, lowest band first; the widths add up to FREQS.
const std::array<std::size_t, NB_ERB>& erb_band_widths() noexcept;

// What the networks read for the newest frame.
struct HopFeatures {
  std::span<const float, NB_ERB> erb;         // log band energies less their running mean, / 40
  std::span<const Complex, NB_DF> df;         // lowest bins over the root of their running magnitude
  std::span<const float, NB_ERB> band_power;  // mean |X|² per band, the energies before the log
  std::span<const Complex, FREQS> spectrum;   // the frame itself, for estimators that read it directly
};

// What they give for the frame CONV_LOOKAHEAD hops before the newest.
struct HopOutputs {
  std::array<float, NB_ERB> gains{};
  // Tap i weighs the frame DF_ORDER - 1 - i hops before the newest; tap DF_ORDER - 1 - DF_LOOKAHEAD
  // is the frame being enhanced.
  std::array<std::array<Complex, NB_DF>, DF_ORDER> coefs{};
  float lsnr_db = 0.0f;
};

class Dfn3Networks {
 public:
  virtual ~Dfn3Networks() = default;
  // RT: no allocation. False when the step failed.
  virtual bool step(const HopFeatures& features, HopOutputs& out) noexcept = 0;
};

// Which stages the local SNR chose for the last hop.
enum class Stage : std::uint8_t { NoiseOnly, ErbAndDf, ErbOnly, Clean };

class Dfn3Engine final : public SpeechEnhancer {
 public:
  static std::expected<std::unique_ptr<Dfn3Engine>, std::string> create(std::unique_ptr<Dfn3Networks> networks,
                                                                        const EngineParams& params);
  ~Dfn3Engine() override;
  Dfn3Engine(const Dfn3Engine&) = delete;
  Dfn3Engine& operator=(const Dfn3Engine&) = delete;

  bool process_hop(std::span<const float, HOP> in, std::span<float, HOP> out) noexcept override;
  std::size_t delay_samples() const noexcept override { return DELAY_SAMPLES; }
  void set_atten_lim(float db) noexcept override;
  void set_post_filter_beta(float beta) noexcept override;
  void set_thresholds(float min_db, float max_erb_db, float max_df_db) noexcept override;

  Stage last_stage() const noexcept { return last_stage_; }

 private:
  Dfn3Engine(std::unique_ptr<Dfn3Networks> networks, const EngineParams& params);

  void analyse(std::span<const float, HOP> in) noexcept;
  void features() noexcept;
  void enhance(const HopOutputs& net) noexcept;
  void synthesise(std::span<float, HOP> out) noexcept;

  std::unique_ptr<Dfn3Networks> networks_;
  AVTXContext* forward_ = nullptr;
  AVTXContext* inverse_ = nullptr;
  void (*forward_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  void (*inverse_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;

  float atten_lim_ = 0.0f;  // linear mix of the noisy spectrum
  float beta_ = 0.0f;
  bool post_filter_ = false;
  float min_thresh_db_;
  float max_erb_thresh_db_;
  float max_df_thresh_db_;
  float norm_alpha_;
  Stage last_stage_ = Stage::Clean;

  std::array<float, FFT_SIZE> window_{};
  std::array<float, FFT_SIZE - HOP> analysis_mem_{};
  std::array<float, FFT_SIZE - HOP> synthesis_mem_{};
  std::array<float, FFT_SIZE> frame_{};
  // The newest DF_ORDER noisy spectra, slot (newest_ + DF_ORDER - j) % DF_ORDER holding the one j hops old.
  std::array<std::array<Complex, FREQS>, DF_ORDER> spectra_{};
  std::size_t newest_ = 0;
  std::array<Complex, FREQS> enhanced_{};
  std::array<std::uint8_t, FREQS> band_of_{};

  std::array<float, NB_ERB> band_power_{};
  std::array<float, NB_ERB> erb_feat_{};
  std::array<float, NB_ERB> erb_mean_{};
  std::array<Complex, NB_DF> df_feat_{};
  std::array<float, NB_DF> df_scale_{};
  HopOutputs outputs_{};
};

}  // namespace tavrin::audio::effects::noise_suppressor
