#pragma once

// The speech-enhancement engine the noise suppressor drives: one mono channel at 48 kHz, hops
// of 480 samples, and five run-time values that may change between hops.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tavrin::audio::effects::noise_suppressor {

inline constexpr std::uint32_t MODEL_RATE = 48000;
inline constexpr std::size_t HOP = 480;

struct EngineParams {
  float atten_lim_db = 100.0f;  // how far noise may be pulled down; 0 leaves the input as it is
  float post_filter_beta = 0.0f;
  bool post_filter = false;  // on only when beta > 0
  float min_thresh_db = -10.0f;
  float max_erb_thresh_db = 30.0f;
  float max_df_thresh_db = 20.0f;
};

class SpeechEnhancer {
 public:
  virtual ~SpeechEnhancer() = default;

  // One hop: HOP samples in, HOP samples out, the output following the input by the engine's
  // delay. False when the hop could not be processed; `out` then holds silence.
  // RT (model worker): no allocation, lock or logging.
  virtual bool process_hop(std::span<const float, HOP> in, std::span<float, HOP> out) noexcept = 0;

  // Samples by which the output of process_hop follows its input.
  virtual std::size_t delay_samples() const noexcept = 0;

  virtual void set_atten_lim(float db) noexcept = 0;
  // beta > 0 turns the post-filter on, anything else off.
  virtual void set_post_filter_beta(float beta) noexcept = 0;
  virtual void set_thresholds(float min_db, float max_erb_db, float max_df_db) noexcept = 0;
};

using EngineBox = std::unique_ptr<SpeechEnhancer>;
// Errors are texts with their causes joined by ": ".
using EngineFactory = std::function<std::expected<EngineBox, std::string>(const EngineParams&)>;

}  // namespace tavrin::audio::effects::noise_suppressor
