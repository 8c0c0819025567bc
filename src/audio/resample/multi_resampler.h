#pragma once

// The engine's sample-rate conversion of interleaved multichannel f32 audio, in two forms over
// the same sinc converter (sinc_resampler.h):
// - MultiResampler: a fixed number of input frames per call, a varying number out (sources at
//   other rates, the cue player, encoders, the noise suppressor);
// - MultiResamplerOut: a fixed number of output frames per call, a varying number in, and a
//   ratio that may drift within 1.05 of nominal (network receive paths).
// Set-up errors are stream errors "resampler init: …"; a processing call fails with a
// ProcessFault (counted in health::RESAMPLE_FAILED_CALLS), which process_error() turns into the
// stream error "resampler process: …" off the real-time thread. A failed call leaves the
// converter usable. One thread at a time. Calls allocate only when the caller's output
// vector has to grow: real-time callers reserve max_output_frames() × channels in advance.

#include "audio/resample/sinc_resampler.h"
#include "error/app_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavrin::audio::resample {

// The sample rates the engine converts from and to. Buffers are sized from the ratio, so a
// file declaring 1 Hz would otherwise ask for hundreds of megabytes.
inline constexpr std::uint32_t LOWEST_RATE = 8000;
inline constexpr std::uint32_t HIGHEST_RATE = 768000;

// Nothing, or the stream error "resampler init: sample rate {} Hz is outside 8000..768000 Hz".
// Both forms below check their two rates with it; a source whose rate may set its output's
// (an audio file feeding a recording) is checked with it before anything is built.
std::expected<void, error::AppError> check_rate(std::uint32_t rate);

// The stream error "resampler process: {describe(fault)}". Allocates.
error::AppError process_error(const ProcessFault& fault);

class MultiResampler {
 public:
  // Input buffers start as `chunk_frames` of silence. Fails on a rate outside
  // LOWEST_RATE..HIGHEST_RATE, no channels or an empty chunk.
  static std::expected<MultiResampler, error::AppError> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                               std::size_t chunk_frames, std::size_t channels);

  // Converts one chunk: `input` holds chunk × channels interleaved samples (a trailing partial
  // frame is ignored; a shorter chunk is completed with silence, a longer one refused). The
  // frames produced, about chunk × ratio, are appended to `output`, which is not cleared.
  // RT (source step, encoders): no allocation, lock or logging while `output` has room.
  std::expected<void, ProcessFault> process_chunk(std::span<const float> input, std::vector<float>& output) noexcept;

  MultiResampler(MultiResampler&&) noexcept = default;
  MultiResampler& operator=(MultiResampler&&) noexcept = default;
  MultiResampler(const MultiResampler&) = delete;  // the channel pointers point into this object's buffers
  MultiResampler& operator=(const MultiResampler&) = delete;

  std::size_t chunk_frames() const noexcept { return chunk_; }
  std::size_t channels() const noexcept { return in_.size(); }
  // ⌊chunk × ratio × 1.05 + 10⌋: the most one call appends, in frames.
  std::size_t max_output_frames() const noexcept { return out_.front().size(); }

 private:
  MultiResampler(SincResampler resampler, std::size_t chunk, std::size_t channels, std::size_t max_out);

  SincResampler resampler_;
  std::size_t chunk_;
  std::vector<std::vector<float>> in_;   // per channel, chunk frames
  std::vector<std::vector<float>> out_;  // per channel, max_output_frames
  std::vector<const float*> in_ptrs_;
  std::vector<float*> out_ptrs_;
};

class MultiResamplerOut {
 public:
  static std::expected<MultiResamplerOut, error::AppError> create(std::uint32_t input_rate,
                                                                  std::uint32_t output_rate,
                                                                  std::size_t chunk_frames, std::size_t channels);

  // Input frames the next process() needs; changes from call to call and with the ratio.
  std::size_t input_frames_next() const noexcept { return resampler_.input_frames_needed(chunk_); }

  // Appends exactly chunk × channels samples to `output`. `input` holds input_frames_next()
  // interleaved frames (fewer are completed with silence, more are refused).
  // RT (network receive paths): no allocation, lock or logging while `output` has room.
  std::expected<void, ProcessFault> process(std::span<const float> input, std::vector<float>& output) noexcept;

  // Moves the ratio to nominal × `relative`, `relative` within [1 / 1.05, 1.05].
  std::expected<void, error::AppError> set_ratio_relative(double relative);

  MultiResamplerOut(MultiResamplerOut&&) noexcept = default;
  MultiResamplerOut& operator=(MultiResamplerOut&&) noexcept = default;
  MultiResamplerOut(const MultiResamplerOut&) = delete;  // the channel pointers point into this object's buffers
  MultiResamplerOut& operator=(const MultiResamplerOut&) = delete;

  std::size_t chunk_frames() const noexcept { return chunk_; }
  std::size_t channels() const noexcept { return in_.size(); }

 private:
  MultiResamplerOut(SincResampler resampler, std::size_t chunk, std::size_t channels);

  SincResampler resampler_;
  std::size_t chunk_;
  std::vector<std::vector<float>> in_;   // per channel, the most frames a call can need
  std::vector<std::vector<float>> out_;  // per channel, chunk frames
  std::vector<const float*> in_ptrs_;
  std::vector<float*> out_ptrs_;
};

}  // namespace tavrin::audio::resample
