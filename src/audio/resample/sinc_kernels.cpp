#include "audio/resample/sinc_kernels.h"

#include "audio/resample/sinc_resampler.h"

#include <algorithm>
#include <cstring>

namespace tavrin::audio::resample::kernels {

namespace {

constexpr std::size_t HALF = SINC_LEN / 2;

// Eight-lane vectors throughout: two SSE registers on the baseline, one AVX register on AVX2,
// the same lanes either way. Every helper taking them is inlined, so the ABI note GCC gives
// for passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using V8 = float __attribute__((vector_size(32)));
static_assert(SINC_LEN % 32 == 0);

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline float lanes_sum(V8 s) {
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// Four frames' sums at once, each added as lanes_sum() adds it (the same pairs in the same
// order), with a few shuffles in place of four reductions lane by lane.
[[gnu::always_inline]] inline void lanes_sum4(V8 a0, V8 a1, V8 a2, V8 a3, float* out) {
  using V4 = float __attribute__((vector_size(16)));
  // Lanes k and k + 4 of each: a0 and a1 in t01, a2 and a3 in t23.
  const V8 t01 = __builtin_shufflevector(a0, a1, 0, 1, 2, 3, 8, 9, 10, 11) +
                 __builtin_shufflevector(a0, a1, 4, 5, 6, 7, 12, 13, 14, 15);
  const V8 t23 = __builtin_shufflevector(a2, a3, 0, 1, 2, 3, 8, 9, 10, 11) +
                 __builtin_shufflevector(a2, a3, 4, 5, 6, 7, 12, 13, 14, 15);
  // Then (0 + 1) and (2 + 3) of those: a0, a2, a1, a3 in pairs.
  const V8 u = __builtin_shufflevector(t01, t23, 0, 2, 8, 10, 4, 6, 12, 14) +
               __builtin_shufflevector(t01, t23, 1, 3, 9, 11, 5, 7, 13, 15);
  const V4 sums = __builtin_shufflevector(u, u, 0, 4, 2, 6) + __builtin_shufflevector(u, u, 1, 5, 3, 7);
  std::memcpy(out, &sums, sizeof sums);
}

// --- Interpolating path ---------------------------------------------------------------------

[[gnu::always_inline]] inline float dot(const float* h, const float* x) {
  V8 a = {}, b = {}, c = {}, d = {};
  for (std::size_t k = 0; k < SINC_LEN; k += 32) {
    a += load8(h + k) * load8(x + k);
    b += load8(h + k + 8) * load8(x + k + 8);
    c += load8(h + k + 16) * load8(x + k + 16);
    d += load8(h + k + 24) * load8(x + k + 24);
  }
  return lanes_sum((a + b) + (c + d));
}

// Two channels against one set of taps, each summed exactly as dot() sums it.
[[gnu::always_inline]] inline void dot2(const float* h, const float* x, const float* y, float& out_x, float& out_y) {
  V8 a = {}, b = {}, c = {}, d = {};
  V8 e = {}, f = {}, g = {}, k = {};
  for (std::size_t i = 0; i < SINC_LEN; i += 32) {
    const V8 h0 = load8(h + i), h1 = load8(h + i + 8), h2 = load8(h + i + 16), h3 = load8(h + i + 24);
    a += h0 * load8(x + i);
    b += h1 * load8(x + i + 8);
    c += h2 * load8(x + i + 16);
    d += h3 * load8(x + i + 24);
    e += h0 * load8(y + i);
    f += h1 * load8(y + i + 8);
    g += h2 * load8(y + i + 16);
    k += h3 * load8(y + i + 24);
  }
  out_x = lanes_sum((a + b) + (c + d));
  out_y = lanes_sum((e + f) + (g + k));
}

// The row below a fractional position and the Lagrange cubic's weights through the rows at
// -1, 0, 1, 2 around it.
struct RowWeights {
  std::size_t row;
  float w[4];
};
[[gnu::always_inline]] inline RowWeights row_weights(double frac, std::size_t oversampling) {
  const double u = frac * static_cast<double>(oversampling);
  const auto row = std::min(static_cast<std::size_t>(u), oversampling - 1);
  const double mu = u - static_cast<double>(row);
  return {row,
          {static_cast<float>(-mu * (mu - 1.0) * (mu - 2.0) / 6.0),
           static_cast<float>((mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0),
           static_cast<float>(-(mu + 1.0) * mu * (mu - 2.0) / 2.0),
           static_cast<float>((mu + 1.0) * mu * (mu - 1.0) / 6.0)}};
}

[[gnu::always_inline]] inline void interpolate_taps(const float* table, const RowWeights& rw, float* taps) {
  const float* r0 = table + rw.row * SINC_LEN;
  const float* r1 = r0 + SINC_LEN;
  const float* r2 = r1 + SINC_LEN;
  const float* r3 = r2 + SINC_LEN;
  for (std::size_t k = 0; k < SINC_LEN; k += 8)
    store8(taps + k,
           rw.w[0] * load8(r0 + k) + rw.w[1] * load8(r1 + k) + rw.w[2] * load8(r2 + k) + rw.w[3] * load8(r3 + k));
}

// One channel alone: the dot products of the four rows with the input, weighted as the taps
// would be. Four multiplies and adds a tap, where forming the taps and then the dot costs five
// and a store and a load more; shared by two channels, the formed taps cost less.
[[gnu::always_inline]] inline float rows_dot(const float* table, const RowWeights& rw, const float* x) {
  const float* r0 = table + rw.row * SINC_LEN;
  const float* r1 = r0 + SINC_LEN;
  const float* r2 = r1 + SINC_LEN;
  const float* r3 = r2 + SINC_LEN;
  V8 a = {}, b = {}, c = {}, d = {}, e = {}, f = {}, g = {}, h = {};
  for (std::size_t k = 0; k < SINC_LEN; k += 16) {
    const V8 x0 = load8(x + k), x1 = load8(x + k + 8);
    a += load8(r0 + k) * x0;
    b += load8(r1 + k) * x0;
    c += load8(r2 + k) * x0;
    d += load8(r3 + k) * x0;
    e += load8(r0 + k + 8) * x1;
    f += load8(r1 + k + 8) * x1;
    g += load8(r2 + k + 8) * x1;
    h += load8(r3 + k + 8) * x1;
  }
  // The four rows' sums together: each the same as lanes_sum() gives, with far fewer steps.
  float rows[4];
  lanes_sum4(a + e, b + f, c + g, d + h, rows);
  return (rw.w[0] * rows[0] + rw.w[1] * rows[1]) + (rw.w[2] * rows[2] + rw.w[3] * rows[3]);
}

[[gnu::always_inline]] inline void interpolated_body(const InterpolatedJob& job) {
  if (job.channels == 1) {
    for (std::size_t j = 0; j < job.count; ++j) {
      const double p = job.position + static_cast<double>(j) * job.step;
      const auto idx = static_cast<std::size_t>(p);
      job.output[0][j] = rows_dot(job.table, row_weights(p - static_cast<double>(idx), job.oversampling),
                                  job.input[0] + idx - (HALF - 1));
    }
    return;
  }
  for (std::size_t j = 0; j < job.count; ++j) {
    const double p = job.position + static_cast<double>(j) * job.step;
    const auto idx = static_cast<std::size_t>(p);
    interpolate_taps(job.table, row_weights(p - static_cast<double>(idx), job.oversampling), job.taps);
    const std::size_t start = idx - (HALF - 1);
    std::size_t ch = 0;
    for (; ch + 2 <= job.channels; ch += 2)
      dot2(job.taps, job.input[ch] + start, job.input[ch + 1] + start, job.output[ch][j], job.output[ch + 1][j]);
    if (ch < job.channels) job.output[ch][j] = dot(job.taps, job.input[ch] + start);
  }
}

// --- Exact path -----------------------------------------------------------------------------
// One accumulator per frame and channel, eight taps a step: a frame rendered alone and one
// rendered in a group are the same sum, so where a call's chunk boundary falls changes nothing.
// The steps go from both ends of the row towards its middle: the small outer taps are summed
// while the sums are small, and the rounding of the large central ones comes last, once.
// Step i's first tap: steps 0, 2, 4 … from the front, 1, 3, 5 … from the back.
[[gnu::always_inline]] inline std::size_t outside_in(std::size_t i, std::size_t len) {
  return i % 2 == 0 ? 4 * i : len - 4 - 4 * i;
}

// A vector used more than once stays in a register on AVX2: GCC would otherwise read it from
// memory once per use, and the loads, not the arithmetic, would set the pace.
// (Clang needs neither this nor the fence below, and refuses their constraints outside an AVX
// function.)
template <bool Avx>
[[gnu::always_inline]] inline V8 load_kept(const float* p) {
  V8 v = load8(p);
#if !defined(__clang__)
  if constexpr (Avx) asm("" : "+x"(v));
#endif
  return v;
}

template <bool Avx>
[[gnu::always_inline]] inline void one_frame(const float* h, std::size_t len, const float* const* input,
                                             float* const* output, std::size_t channels, std::size_t start,
                                             std::size_t at) {
  std::size_t ch = 0;
  for (; ch + 2 <= channels; ch += 2) {
    const float* x = input[ch] + start;
    const float* y = input[ch + 1] + start;
    V8 a = {}, b = {};
    for (std::size_t i = 0; i < len / 8; ++i) {
      const std::size_t k = outside_in(i, len);
      const V8 t = load_kept<Avx>(h + k);
      a += t * load8(x + k);
      b += t * load8(y + k);
    }
    output[ch][at] = lanes_sum(a);
    output[ch + 1][at] = lanes_sum(b);
  }
  if (ch < channels) {
    const float* x = input[ch] + start;
    V8 a = {};
    for (std::size_t i = 0; i < len / 8; ++i) {
      const std::size_t k = outside_in(i, len);
      a += load8(h + k) * load8(x + k);
    }
    output[ch][at] = lanes_sum(a);
  }
}

// GROUP consecutive frames over one input window: each input vector is loaded once for all of
// them, which halves the loads per multiply and keeps eight sums in flight.
static_assert(GROUP == 4);
template <bool Avx>
[[gnu::always_inline]] inline void group_frames(const float* h, std::size_t len, const float* const* input,
                                                float* const* output, std::size_t channels, std::size_t start,
                                                std::size_t at) {
  const float* h1 = h + len;
  const float* h2 = h1 + len;
  const float* h3 = h2 + len;
  std::size_t ch = 0;
  for (; ch + 2 <= channels; ch += 2) {
    const float* x = input[ch] + start;
    const float* y = input[ch + 1] + start;
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    const auto step = [&](std::size_t k) __attribute__((always_inline)) {
      const V8 xv = load_kept<Avx>(x + k), yv = load_kept<Avx>(y + k);
      V8 t = load_kept<Avx>(h + k);
      a0 += t * xv;
      b0 += t * yv;
      t = load_kept<Avx>(h1 + k);
      a1 += t * xv;
      b1 += t * yv;
      t = load_kept<Avx>(h2 + k);
      a2 += t * xv;
      b2 += t * yv;
      t = load_kept<Avx>(h3 + k);
      a3 += t * xv;
      b3 += t * yv;
    };
    // The order of outside_in(), two steps a turn: half the loop's own instructions, which
    // otherwise hold the arithmetic back. The fence has the first step's sums done before the
    // second step's loads begin: started early, they take more registers than there are.
    const std::size_t steps = len / 8;
    std::size_t front = 0, back = len - 8;
    for (std::size_t i = 0; i + 2 <= steps; i += 2, front += 8, back -= 8) {
      step(front);
#if !defined(__clang__)
      if constexpr (Avx)
        asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(b0), "+x"(b1), "+x"(b2), "+x"(b3)::"memory");
#endif
      step(back);
    }
    if (steps % 2 != 0) step(front);
    float* ox = output[ch] + at;
    float* oy = output[ch + 1] + at;
    lanes_sum4(a0, a1, a2, a3, ox);
    lanes_sum4(b0, b1, b2, b3, oy);
  }
  if (ch < channels) {
    const float* x = input[ch] + start;
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const auto step = [&](std::size_t k) __attribute__((always_inline)) {
      const V8 xv = load_kept<Avx>(x + k);
      a0 += load8(h + k) * xv;
      a1 += load8(h1 + k) * xv;
      a2 += load8(h2 + k) * xv;
      a3 += load8(h3 + k) * xv;
    };
    // The order of outside_in(), two steps a turn, as above.
    const std::size_t steps = len / 8;
    std::size_t front = 0, back = len - 8;
    for (std::size_t i = 0; i + 2 <= steps; i += 2, front += 8, back -= 8) {
      step(front);
      step(back);
    }
    if (steps % 2 != 0) step(front);
    float* ox = output[ch] + at;
    lanes_sum4(a0, a1, a2, a3, ox);
  }
}

// Lambdas stay out of these loops: one GCC does not inline is built for the baseline.
template <bool Avx>
[[gnu::always_inline]] inline void exact_body(const ExactJob& job) {
  std::size_t index = job.index, slot = job.slot, j = 0;
  while (j < job.count) {
    const bool grouped = job.group[slot] != 0 && j + GROUP <= job.count;
    if (grouped)
      group_frames<Avx>(job.rows + slot * job.row_len, job.row_len, job.input, job.output, job.channels,
                        index - (HALF - 1), j);
    else
      one_frame<Avx>(job.rows + slot * job.row_len, job.row_len, job.input, job.output, job.channels,
                     index - job.shift[slot] - (HALF - 1), j);
    for (std::size_t i = 0, n = grouped ? GROUP : 1; i < n; ++i, ++j) {
      index += job.advance[slot];
      slot = slot + 1 == job.cycle ? 0 : slot + 1;
    }
  }
}

void interpolated_baseline(const InterpolatedJob& job) noexcept { interpolated_body(job); }
void exact_baseline(const ExactJob& job) noexcept { exact_body<false>(job); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] void interpolated_avx2(const InterpolatedJob& job) noexcept { interpolated_body(job); }
[[gnu::target("avx2")]] void exact_avx2(const ExactJob& job) noexcept { exact_body<true>(job); }
#endif

}  // namespace

bool supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::Baseline: return true;
    case Isa::Avx2:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Isa best() noexcept {
  static const Isa chosen = supported(Isa::Avx2) ? Isa::Avx2 : Isa::Baseline;
  return chosen;
}

void render_interpolated(Isa isa, const InterpolatedJob& job) noexcept {
#if defined(__x86_64__)
  if (isa == Isa::Avx2) return interpolated_avx2(job);
#endif
  (void)isa;
  interpolated_baseline(job);
}

namespace {

void render_exact_as_given(Isa isa, const ExactJob& job) noexcept {
#if defined(__x86_64__)
  if (isa == Isa::Avx2) return exact_avx2(job);
#endif
  (void)isa;
  exact_baseline(job);
}

}  // namespace

// One channel alone loads a row's taps for one frame only. Frames a whole number of cycles
// apart share their slot, and so their row: two such runs go through the two-channel loops as
// if they were two channels, each tap loaded once for both, each frame the same sum as alone.
void render_exact(Isa isa, const ExactJob& job) noexcept {
  if (job.channels != 1) return render_exact_as_given(isa, job);
  const std::size_t run = job.count / (2 * job.cycle) * job.cycle;
  if (run == 0) return render_exact_as_given(isa, job);
  std::size_t cycle_advance = 0;  // input frames a cycle moves on
  for (std::size_t c = 0; c < job.cycle; ++c) cycle_advance += job.advance[c];
  const std::size_t apart = run / job.cycle * cycle_advance;
  const float* const inputs[2] = {job.input[0], job.input[0] + apart};
  float* const outputs[2] = {job.output[0], job.output[0] + run};
  ExactJob paired = job;
  paired.input = inputs;
  paired.output = outputs;
  paired.channels = 2;
  paired.count = run;
  render_exact_as_given(isa, paired);
  float* const rest_output[1] = {job.output[0] + 2 * run};
  ExactJob rest = job;
  rest.output = rest_output;
  rest.count = job.count - 2 * run;
  rest.index = job.index + 2 * apart;
  render_exact_as_given(isa, rest);
}

}  // namespace tavrin::audio::resample::kernels
