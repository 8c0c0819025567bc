#pragma once

// The sinc converter's inner loops, built for baseline x86-64 (SSE2) and for AVX2, one picked at
// run time from what the processor offers. Neither build fuses multiply-adds and both sum in
// the same lanes and the same order, so a stream is the same to the bit on every machine.

#include <cstddef>
#include <cstdint>

namespace tavrin::audio::resample::kernels {

enum class Isa : std::uint8_t { Baseline, Avx2 };

bool supported(Isa isa) noexcept;
// The widest supported; decided once.
Isa best() noexcept;

// Frames at fractional positions, taps interpolated per frame between rows of a finely sampled
// kernel (row_count rows of `taps` taps, the fractional position f at row 1 + f × oversampling).
struct InterpolatedJob {
  const float* table;
  std::size_t oversampling;
  const float* const* input;  // per channel
  float* const* output;
  std::size_t channels;
  std::size_t count;
  double position;  // of the first frame, in input frames
  double step;
  float* taps;  // scratch for one frame's taps
};

// Frames on a repeating cycle of exact positions. Cycle slot c holds a row of row_len taps whose
// first tap meets input frame index - shift[c] - 127 for a frame at whole position `index`;
// advance[c] is how far the next frame's whole position moves. Slots where group[c] is set begin
// a run of GROUP consecutive frames that share one input window (their rows are shifted by
// their offsets within it), rendered together; a frame is the same sum either way.
inline constexpr std::size_t GROUP = 4;
struct ExactJob {
  const float* rows;
  std::size_t row_len;  // a multiple of 8
  const std::uint32_t* shift;
  const std::uint32_t* advance;
  const std::uint8_t* group;
  std::size_t cycle;
  const float* const* input;
  float* const* output;
  std::size_t channels;
  std::size_t count;
  std::size_t index;  // whole position of the first frame
  std::size_t slot;   // its cycle slot
};

// RT: no allocation, lock or system call.
void render_interpolated(Isa isa, const InterpolatedJob& job) noexcept;
void render_exact(Isa isa, const ExactJob& job) noexcept;

}  // namespace tavrin::audio::resample::kernels
