#pragma once

// Band-limited sinc sample-rate converter on separate (planar) channels.
//
// Each output sample is a 256-tap windowed-sinc sum over the input around its exact position.
// The kernel is tabulated at 256 fractional positions per input sample (a polyphase table, one
// contiguous row of taps per position); between rows the taps are interpolated cubically, once
// per output frame and shared by all channels. The window is Blackman-Harris squared, the cutoff
// 0.95 of the Nyquist frequency of the lower rate. Filter history carries over between calls,
// so consecutive calls are one continuous stream; the stream is delayed by half the taps.
//
// A converter made for two integer rates whose ratio reduces to at most MAX_EXACT_PHASES output
// phases (44.1 kHz ↔ 48 kHz: 160 or 147) tracks its position exactly and takes each output
// frame's taps from a table of the kernel computed at each of those phases, so a frame costs
// one dot product per channel and no interpolation. Moving such a converter's ratio returns it
// to the interpolating path.
//
// One thread at a time; after construction nothing allocates.

#include "audio/health/health.h"
#include "audio/resample/sinc_kernels.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::resample {

inline constexpr std::size_t SINC_LEN = 256;
inline constexpr std::size_t SINC_OVERSAMPLING = 256;
inline constexpr double SINC_CUTOFF = 0.95;
// How far the ratio may be moved from the one it was made for, either way.
inline constexpr double MAX_RELATIVE_RATIO = 1.05;
// The most output phases a per-phase table is built for (1024 phases × 264 taps: about 1 MiB).
inline constexpr std::size_t MAX_EXACT_PHASES = 1024;

// Why a processing call did nothing: plain data, so that a real-time caller can hand it on
// without allocating. Its text comes from describe(), off the real-time thread.
struct ProcessFault {
  enum class Kind : std::uint8_t {
    ChannelCount,     // `given` input and `given_output` output channels, `limit` expected
    TooManyFrames,    // `given` input frames, at most `limit` fit
    ChunkTooLong,     // `given` frames for a chunk of `limit`
    MoreThanNeeded,   // `given` frames, `limit` needed
    OutputShort,      // `given` frames produced instead of `limit`
  };
  Kind kind;
  std::size_t given = 0;
  std::size_t limit = 0;
  std::size_t given_output = 0;

  friend bool operator==(const ProcessFault&, const ProcessFault&) = default;
};

// "{} input frames given, at most {} fit" and the like. Allocates: never on the real-time thread.
std::string describe(const ProcessFault& fault);

// RT: counts the failed call in health::RESAMPLE_FAILED_CALLS and hands `fault` back as the error.
inline std::unexpected<ProcessFault> failed(ProcessFault fault) noexcept {
  health::count(health::RESAMPLE_FAILED_CALLS, 1);
  return std::unexpected(fault);
}

class SincResampler {
 public:
  // `ratio` is output rate / input rate. `max_input_frames` bounds the frames one call takes.
  // Fails, with a reason, on a ratio that is not positive and finite, no channels or no room.
  static std::expected<SincResampler, std::string> create(double ratio, std::size_t channels,
                                                          std::size_t max_input_frames);
  // The same for a conversion from `input_rate` to `output_rate`, exact where the reduced
  // ratio allows it (see above). Fails as create() does, and on a rate of 0.
  static std::expected<SincResampler, std::string> create_for_rates(std::uint32_t input_rate,
                                                                    std::uint32_t output_rate, std::size_t channels,
                                                                    std::size_t max_input_frames);

  // Whether output positions are tracked exactly with the per-phase table.
  bool exact() const noexcept { return phases_ != nullptr; }

  // The inner loops' build this converter runs (kernels::best() unless chosen here); false,
  // changing nothing, when the processor lacks it. Every build gives the same output.
  bool use_isa(kernels::Isa isa) noexcept;
  kernels::Isa isa() const noexcept { return isa_; }

  std::size_t channels() const noexcept { return work_.size(); }
  std::size_t max_input_frames() const noexcept { return max_input_; }
  double nominal_ratio() const noexcept { return nominal_ratio_; }
  double ratio() const noexcept { return nominal_ratio_ * relative_; }

  // Sets the ratio to nominal × `relative`, which must lie within [1 / 1.05, 1.05].
  std::expected<void, std::string> set_ratio_relative(double relative);

  // Input frames a call must be given to produce exactly `output_frames` frames now.
  std::size_t input_frames_needed(std::size_t output_frames) const noexcept;

  // Takes `frames` frames from each channel of `input` (input[c] holds at least `frames`),
  // writes to output[c] every frame that this input completes, at most `max_output` frames, and
  // returns how many. Fails without consuming anything when `frames` exceeds the maximum or the
  // channel counts differ; each failure adds one to health::RESAMPLE_FAILED_CALLS.
  // RT (block processing): no allocation, lock or logging, failures included.
  std::expected<std::size_t, ProcessFault> process(std::span<const float* const> input, std::size_t frames,
                                                   std::span<float* const> output, std::size_t max_output) noexcept;

 private:
  struct Table;
  struct PhaseTable;
  SincResampler() = default;
  void leave_exact() noexcept;
  std::size_t interpolated_count(std::size_t end, std::size_t max_output) const noexcept;
  std::size_t exact_count(std::size_t end, std::size_t max_output) const noexcept;

  std::shared_ptr<const Table> table_;
  std::shared_ptr<const PhaseTable> phases_;  // set while exact
  // Per channel: history_ frames of history, then the new input, then pad_ frames that the
  // exact path's shifted rows reach over with zero taps.
  std::vector<std::vector<float>> work_;
  std::vector<float> taps_;  // the interpolated kernel of one output frame
  std::size_t pad_ = 0;
  std::size_t history_ = SINC_LEN;
  kernels::Isa isa_ = kernels::Isa::Baseline;
  std::size_t max_input_ = 0;
  double nominal_ratio_ = 1.0;
  double relative_ = 1.0;
  double step_ = 1.0;      // input frames per output frame
  double position_ = 0.0;  // where the next output frame sits, in frames of work_ (interpolating path)
  // Exact path: the next output frame sits at index_ + phase_ / phase_count_ frames of work_, and
  // each output frame moves it by phase_step_ / phase_count_; slot_ is its place in the table's
  // cycle.
  std::size_t index_ = 0;
  std::size_t phase_ = 0;
  std::size_t slot_ = 0;
  std::size_t phase_count_ = 1;
  std::size_t phase_step_ = 1;
};

}  // namespace tavrin::audio::resample
