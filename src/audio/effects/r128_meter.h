#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::audio::effects::r128 {

// An EBU R 128 loudness meter (ITU-R BS.1770-4, EBU Tech 3341 and 3342) of one channel or of a
// left and right pair: K-weighted momentary (400 ms), short-term (3 s) and gated integrated
// loudness, loudness range, sample peak and true peak (4x oversampled below 96 kHz, 2x below
// 192 kHz). Gating blocks of 400 ms start every 100 ms of frames counted from creation;
// short-term blocks for the range every second from 3 s on. Windows that reach back before the
// first frame count the missing frames as silence. Integrated loudness and range are computed
// over the whole run from histograms of block loudness, so memory and the cost of a reading
// stay fixed however long the meter runs.
//
// The cost per frame is fixed: window energies come from sums over 64-frame chunks, so a
// reading costs the same after an hour as after a second.
class Meter {
 public:
  static constexpr std::uint32_t MIN_RATE = 16;
  static constexpr std::uint32_t MAX_RATE = 2822400;

  // A meter of 1 or 2 channels at a rate from MIN_RATE to MAX_RATE; none otherwise.
  static std::optional<Meter> create(std::size_t channels, std::uint32_t sample_rate);

  // RT: `frames` interleaved frames of the meter's channel count. No allocation, locks or
  // blocking calls.
  void add_frames(const float* samples, std::size_t frames) noexcept;

  // LUFS; -inf for a silent window.
  double momentary() const noexcept;
  double shortterm() const noexcept;
  // LUFS; -inf while no gating block passes both gates. Only the blocks in the bin of the
  // relative gate are not gated one by one: a share of them is. One pass over the bins.
  double integrated() const noexcept;
  // LU; 0 while no short-term block passes its gates. Each end of the range is the mean of its
  // bin, so within twice HISTOGRAM_BIN_LU of the range over the exact blocks.
  double range() const noexcept;
  // Linear, since creation. The true peak is never below the sample peak.
  double sample_peak(std::size_t channel) const noexcept;
  double true_peak(std::size_t channel) const noexcept;

  // The oversampling filter: one row of taps per output phase.
  // Block loudness is binned from the absolute gate (-70 LUFS) up to HISTOGRAM_TOP_LUFS; louder
  // blocks share the top bin. Each bin keeps its count and the exact sum of its energies.
  static constexpr double HISTOGRAM_BIN_LU = 0.01;
  static constexpr double HISTOGRAM_TOP_LUFS = 10.0;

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

  struct Histogram {
    std::vector<std::uint32_t> count;
    std::vector<double> sum;
    std::uint64_t total_count = 0;
    double total_sum = 0.0;

    void add(double energy) noexcept;
    // The count and energy sum of the blocks at or above `gate`, with a share of the gate's bin.
    std::pair<double, double> above(double gate) const noexcept;
    // The same count with the gate's bin taken whole or not at all, by its mean.
    std::uint64_t whole_bins_above(double gate) const noexcept;
    // The mean energy of the bin holding the `index`th block (ascending) of those.
    double nth_above(double gate, std::uint64_t index) const noexcept;
  };

  std::uint64_t to_next_block_;
  std::uint64_t shortterm_counter_ = 0;
  Histogram blocks_;     // gating blocks above the absolute gate
  Histogram shortterm_;  // short-term blocks above the absolute gate

  std::array<double, 2> sample_peak_{};
  std::array<double, 2> true_peak_{};
  std::size_t phase_count_ = 0;
  std::size_t history_ = 0;  // input frames the filter reaches back, plus one
  std::array<Phase, MAX_PHASES> phases_{};
  std::array<std::vector<double>, 2> oversampler_input_;  // per channel: history, then the frames
};

}  // namespace tavrin::audio::effects::r128
