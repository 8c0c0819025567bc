#include "audio/effects/eq.h"

#include "audio/effects/db.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace tavrin::audio::effects::eq {

namespace {

// Butterworth lowpass and highpass biquads for one crossover. 1 - cos w is taken as
// 2 sin^2(w / 2), which keeps its precision at the lowest crossovers.
std::pair<Biquad, Biquad> crossover_biquads(float frequency, std::uint32_t sample_rate) noexcept {
  const double w = 2.0 * std::numbers::pi * static_cast<double>(std::max(frequency, 1.0f)) /
                   static_cast<double>(sample_rate);
  const double half_sin = std::sin(w / 2.0);
  const double one_minus_cos = 2.0 * half_sin * half_sin;
  const double cos_w = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const double a1 = -2.0 * cos_w / a0;
  const double a2 = (1.0 - alpha) / a0;
  Biquad lowpass;
  lowpass.b0 = one_minus_cos / 2.0 / a0;
  lowpass.b1 = one_minus_cos / a0;
  lowpass.b2 = lowpass.b0;
  lowpass.a1 = a1;
  lowpass.a2 = a2;
  Biquad highpass;
  highpass.b0 = (1.0 + cos_w) / 2.0 / a0;
  highpass.b1 = -(1.0 + cos_w) / a0;
  highpass.b2 = highpass.b0;
  highpass.a1 = a1;
  highpass.a2 = a2;
  return {lowpass, highpass};
}

using simd::F64x4;
// Lanes i0..i3 of the pair (a, b): 0-3 from a, 4-7 from b. Written with subscripts, which both
// g++ and clang turn into one shuffle; a macro, as a function returning a 256-bit vector would
// change its ABI with the instruction set of each clone.
#define EQ_LANE(a, b, i) ((i) < 4 ? (a)[(i)&3] : (b)[(i)&3])
#define EQ_PICK(a, b, i0, i1, i2, i3) \
  (F64x4{EQ_LANE(a, b, i0), EQ_LANE(a, b, i1), EQ_LANE(a, b, i2), EQ_LANE(a, b, i3)})

// The first all-pass pair of each crossover's run.
constexpr std::array<std::size_t, CROSSOVERS> ALLPASS_START = [] {
  std::array<std::size_t, CROSSOVERS> start{};
  for (std::size_t j = 1; j < CROSSOVERS; ++j) start[j] = start[j - 1] + j / 2;
  return start;
}();
static_assert(alignof(BlockChain) <= alignof(std::max_align_t), "any allocation must be able to hold the chain");
static_assert(ALLPASS_START[CROSSOVERS - 1] + CROSSOVERS / 2 == BlockChain::ALLPASS_PAIRS);

// One step of the sections, in place (vectors travel by reference: the baseline build has no
// AVX registers to pass them in).
[[gnu::always_inline]] inline void step(QuadBiquad& q, F64x4& v) noexcept {
  const F64x4 x = v;
  v = q.b0 * x + q.z1;
  q.z1 = q.b1 * x - q.a1 * v + q.z2;
  q.z2 = q.b2 * x - q.a2 * v;
}

QuadBiquad quad(const Biquad& first, const Biquad& second) noexcept {
  QuadBiquad q{};  // state at rest
  q.b0 = F64x4{first.b0, first.b0, second.b0, second.b0};
  q.b1 = F64x4{first.b1, first.b1, second.b1, second.b1};
  q.b2 = F64x4{first.b2, first.b2, second.b2, second.b2};
  q.a1 = F64x4{first.a1, first.a1, second.a1, second.a1};
  q.a2 = F64x4{first.a2, first.a2, second.a2, second.a2};
  return q;
}

// Crossover K at one frame: the lowpass takes band K off the remainder, the highpass passes the
// rest on, and K's all-pass runs on every band split off before it. A pair whose second band is
// K itself passes that band through unchanged (an identity section), as K's all-pass is not its.
template <std::size_t K>
[[gnu::always_inline]] inline void crossover_frame(std::array<QuadBiquad, 2>& lr, QuadBiquad* ap,
                                                   FramePairs& w) noexcept {
  constexpr std::size_t PAIRS = (K + 1) / 2;
  constexpr std::size_t SLOT = K / 2;
  F64x4 y = EQ_PICK(w.pair[4], w.pair[4], 2, 3, 2, 3);
  step(lr[0], y);
  step(lr[1], y);
  if constexpr (K == CROSSOVERS - 1) {
    w.pair[4] = y;
  } else {
    w.pair[4] = EQ_PICK(w.pair[4], y, 0, 1, 6, 7);
    if constexpr (K % 2 == 0) {
      w.pair[SLOT] = EQ_PICK(w.pair[SLOT], y, 4, 5, 2, 3);
    } else {
      w.pair[SLOT] = EQ_PICK(w.pair[SLOT], y, 0, 1, 4, 5);
    }
  }
#pragma GCC unroll 4
  for (std::size_t p = 0; p < PAIRS; ++p) step(ap[p], w.pair[p]);
}

// Crossover FIRST, or FIRST and the next, over one tile, in one loop: a frame's later crossover
// waits only on its earlier one at the same frame, so the sections' recursions overlap, where a
// loop of one crossover waits on its own sections' latency every frame.
template <std::size_t FIRST, std::size_t COUNT>
  requires(COUNT == 1 || COUNT == 2)
[[gnu::always_inline]] inline void crossovers(std::array<std::array<QuadBiquad, 2>, CROSSOVERS>& split,
                                              QuadBiquad* allpass, FramePairs* work, std::size_t frames) noexcept {
  constexpr std::size_t AP_FIRST = ALLPASS_START[FIRST];
  constexpr std::size_t AP_COUNT = ALLPASS_START[FIRST + COUNT - 1] + (FIRST + COUNT) / 2 - AP_FIRST;
  // Local copies: the sections' state can stay in registers, as no store to the tile may
  // touch it.
  std::array<std::array<QuadBiquad, 2>, COUNT> lr;
  for (std::size_t c = 0; c < COUNT; ++c) lr[c] = split[FIRST + c];
  std::array<QuadBiquad, AP_COUNT + 1> ap;  // + 1: never empty
  for (std::size_t p = 0; p < AP_COUNT; ++p) ap[p] = allpass[AP_FIRST + p];
  for (std::size_t i = 0; i < frames; ++i) {
    crossover_frame<FIRST>(lr[0], ap.data(), work[i]);
    if constexpr (COUNT == 2)
      crossover_frame<FIRST + 1>(lr[1], ap.data() + (ALLPASS_START[FIRST + 1] - AP_FIRST), work[i]);
  }
  for (std::size_t c = 0; c < COUNT; ++c) split[FIRST + c] = lr[c];
  for (std::size_t p = 0; p < AP_COUNT; ++p) allpass[AP_FIRST + p] = ap[p];
}

// In pairs: three or more to a loop hold more state than the registers and the reorder window
// take, and ran slower.
[[gnu::always_inline]] inline void all_crossovers(std::array<std::array<QuadBiquad, 2>, CROSSOVERS>& split,
                                                  QuadBiquad* allpass, FramePairs* work, std::size_t frames) noexcept {
  crossovers<0, 2>(split, allpass, work, frames);
  crossovers<2, 2>(split, allpass, work, frames);
  crossovers<4, 2>(split, allpass, work, frames);
  crossovers<6, 2>(split, allpass, work, frames);
  crossovers<8, 1>(split, allpass, work, frames);
}

TAVRIN_SIMD_CLONES
void process_tile(std::array<std::array<QuadBiquad, 2>, CROSSOVERS>& split, QuadBiquad* allpass,
                  FramePairs* work, const FramePairs& gains, float* samples, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    const auto left = static_cast<double>(samples[2 * i]);
    const auto right = static_cast<double>(samples[2 * i + 1]);
    work[i].pair[4] = F64x4{0.0, 0.0, left, right};
  }
  all_crossovers(split, allpass, work, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    F64x4 sum = work[i].pair[0] * gains.pair[0];
    for (std::size_t p = 1; p < 5; ++p) sum += work[i].pair[p] * gains.pair[p];
    samples[2 * i] = static_cast<float>(sum[0] + sum[2]);
    samples[2 * i + 1] = static_cast<float>(sum[1] + sum[3]);
  }
}

}  // namespace

BlockChain::BlockChain(std::uint32_t sample_rate) noexcept {
  const CrossoverDesign design = design_crossovers(sample_rate);
  const Biquad identity{.b0 = 1.0, .b1 = 0.0, .b2 = 0.0, .a1 = 0.0, .a2 = 0.0, .z1 = 0.0, .z2 = 0.0};
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    split_[k].fill(quad(design.lowpass[k], design.highpass[k]));
    for (std::size_t p = 0; p < (k + 1) / 2; ++p)
      allpass_[ALLPASS_START[k] + p] = quad(design.allpass[k], 2 * p + 1 < k ? design.allpass[k] : identity);
  }
}

void BlockChain::process(float* samples, std::size_t frames, const std::array<float, EQ_BANDS>& gains) noexcept {
  FramePairs weights;
  for (std::size_t p = 0; p < 5; ++p) {
    const auto first = static_cast<double>(gains[2 * p]);
    const auto second = static_cast<double>(gains[2 * p + 1]);
    weights.pair[p] = F64x4{first, first, second, second};
  }
  for (std::size_t done = 0; done < frames; done += TILE) {
    const std::size_t n = std::min(TILE, frames - done);
    process_tile(split_, allpass_.data(), work_.data(), weights, samples + 2 * done, n);
  }
}

CrossoverDesign design_crossovers(std::uint32_t sample_rate) noexcept {
  CrossoverDesign design;
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    const auto [lp, hp] = crossover_biquads(CROSSOVER_HZ[k], sample_rate);
    design.lowpass[k] = lp;
    design.highpass[k] = hp;
    // A 4th-order Linkwitz-Riley pair sums to the 2nd-order all-pass on the same poles.
    design.allpass[k] = Biquad{.b0 = lp.a2, .b1 = lp.a1, .b2 = 1.0, .a1 = lp.a1, .a2 = lp.a2, .z1 = 0.0, .z2 = 0.0};
  }
  return design;
}

EqEffect::EqEffect(EqControl control, std::uint32_t sample_rate)
    : control_(std::move(control)), chain_(std::make_unique<BlockChain>(sample_rate)) {}

EqEffect EqEffect::from_state(EqControl control, std::uint32_t sample_rate) {
  return EqEffect(std::move(control), sample_rate);
}

void EqEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  std::array<float, EQ_BANDS> gains;
  for (std::size_t band = 0; band < EQ_BANDS; ++band) gains[band] = db_to_gain(control_.cells().gains_db[band].load());
  chain_->process(samples.data(), std::min<std::size_t>(frames, samples.size() / 2), gains);
}

}  // namespace tavrin::audio::effects::eq
