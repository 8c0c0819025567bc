#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::audio::effects::r128 {

// An EBU R 128 loudness meter (ITU-R BS.1770-4, EBU Tech 3341 and 3342) of one channel or of a
// left and right pair: K-weighted momentary (400 ms), short-term (3 s) and gated integrated
// loudness, loudness range, sample peak and true peak (4x oversampled below 96 kHz, 2x below
// 192 kHz). Gating blocks of 400 ms start every 100 ms of frames counted from creation;
// short-term blocks for the range every second from 3 s on. Windows that reach back before the
// first frame count the missing frames as silence. Integrated loudness and range are computed
// from the whole block history, which grows for the whole run.
//
// The cost per frame is fixed: window energies come from sums over 64-frame chunks, so a
// reading costs the same after an hour as after a second.
class Meter {
 public:
  static constexpr std::uint32_t MIN_RATE = 16;
  static constexpr std::uint32_t MAX_RATE = 2822400;

  // A meter of 1 or 2 channels at a rate from MIN_RATE to MAX_RATE; none otherwise.
  static std::optional<Meter> create(std::size_t channels, std::uint32_t sample_rate);

  // RT: `frames` interleaved frames of the meter's channel count. No locks or blocking calls;
  // it allocates only when a block history outgrows its reserve (ten minutes, then doubling).
  void add_frames(const float* samples, std::size_t frames) noexcept;

  // LUFS; -inf for a silent window.
  double momentary() const noexcept;
  double shortterm() const noexcept;
  // LUFS; -inf while no gating block passes both gates.
  double integrated() const noexcept;
  // LU; 0 while no short-term block passes its gates.
  double range() const noexcept;
  // Linear, since creation. The true peak is never below the sample peak.
  double sample_peak(std::size_t channel) const noexcept;
  double true_peak(std::size_t channel) const noexcept;

  // The oversampling filter: one row of taps per output phase.
  static constexpr std::size_t MAX_PHASES = 4;
  static constexpr std::size_t MAX_PHASE_TAPS = 25;
  struct Phase {
    std::size_t count = 0;
    std::array<double, MAX_PHASE_TAPS> coefficient{};
    std::array<std::size_t, MAX_PHASE_TAPS> delay{};  // in input frames
  };

 private:
  Meter(std::size_t channels, std::uint32_t sample_rate);

  void filter(const float* samples, std::size_t frames) noexcept;
  void oversample(const float* samples, std::size_t frames) noexcept;
  double window_energy(std::uint64_t frames) const noexcept;

  std::size_t channels_;
  std::uint64_t frames_100ms_;

  // K-weighting: a high shelf then a high pass, transposed direct form II, per channel.
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  Biquad shelf_{};
  Biquad highpass_{};
  std::array<double, 8> state_{};  // per channel: shelf z1 z2, high-pass z1 z2

  // Summed channel energies of the last frames, and their sums per aligned 64-frame chunk.
  std::vector<double> energy_;
  std::vector<double> chunk_energy_;
  double open_chunk_ = 0.0;
  std::uint64_t written_ = 0;

  std::uint64_t to_next_block_;
  std::uint64_t shortterm_counter_ = 0;
  std::vector<double> blocks_;  // gating-block energies above the absolute gate, in order
  double block_sum_ = 0.0;
  std::vector<double> shortterm_blocks_;  // ascending

  std::array<double, 2> sample_peak_{};
  std::array<double, 2> true_peak_{};
  std::size_t phase_count_ = 0;
  std::size_t history_ = 0;  // input frames the filter reaches back, plus one
  std::array<Phase, MAX_PHASES> phases_{};
  std::array<std::vector<double>, 2> oversampler_input_;  // per channel: history, then the frames
};

}  // namespace tavrin::audio::effects::r128
