/*
 * Checks the equaliser from three sides: its coefficients against the textbook formulas, its
 * measured gain on sines against the band tree evaluated with complex numbers, and its block
 * processing against the per-sample ChannelChain. EqEffect runs the block form, while the expected
 * values come from ChannelChain, so the two implementations test each other; both take their
 * coefficients from design_crossovers, which is why those are checked separately. Gains reach the
 * effect in decibels through the control's cells, but the reference code takes them linear.
 */
#include "audio/effects/eq.h"

#include "audio/effects/effect.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::audio::effects::eq {
namespace {

constexpr std::array<double, EQ_BANDS> CENTRES{32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double RATE = 48000.0;

using Complex = std::complex<double>;

// Evaluates the transfer function on the unit circle, where a delay of one sample is a turn by -2
// pi f / RATE. Here z1 and z2 are those delays, not the filter's state of the same name. The plus
// signs in the denominator match step(), which subtracts the a1 and a2 terms.
Complex biquad_response(const Biquad& q, double frequency) {
  const Complex z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / RATE);
  const Complex z2 = z1 * z1;
  return (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2);
}

Complex section_response(const Section& s, double frequency) {
  return biquad_response(s.stages[0], frequency) * biquad_response(s.stages[1], frequency);
}

// The band tree evaluated in the frequency domain: band k is lowpass k after highpasses 1..k-1,
// then the all-pass (lowpass plus highpass) of every later crossover.
double tree_magnitude(const ChannelChain& chain, const std::array<float, EQ_BANDS>& gains, double frequency) {
  Complex through = 1.0;
  Complex sum = 0.0;
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    Complex band = static_cast<double>(gains[k]) * through * section_response(chain.lowpass()[k], frequency);
    // The all-pass is formed here as the sum of both sections, not from the design's allpass
    // coefficients, so a match with the measured gain also confirms that shortcut.
    for (std::size_t later = k + 1; later < CROSSOVERS; ++later)
      band *= section_response(chain.lowpass()[later], frequency) + section_response(chain.highpass()[later], frequency);
    sum += band;
    through *= section_response(chain.highpass()[k], frequency);
  }
  // The tenth band is what remains after all nine highpasses; no crossover follows it, so it takes
  // no all-pass.
  sum += static_cast<double>(gains[CROSSOVERS]) * through;
  return std::abs(sum);
}

EqControl control_with(const std::array<float, EQ_BANDS>& gains_db) {
  EqControl control;
  for (std::size_t b = 0; b < EQ_BANDS; ++b) control.cells().gains_db[b].store(gains_db[b]);
  return control;
}

// Amplitude of a unit sine at `frequency` after the equaliser, measured over one second once
// the filters have settled.
double measured_gain(const std::array<float, EQ_BANDS>& gains_db, double frequency) {
  // A new effect for each measurement starts with its filters at rest, so no earlier tone rings
  // into this one.
  auto effect = EqEffect::from_state(control_with(gains_db), 48000);
  const std::size_t frames = 2 * 48000;
  auto signal = test::sine(frequency, 0.5, frames, 2);
  for (std::size_t f = 0; f < frames; f += BLOCK_FRAMES) {
    // The last block takes only the frames that are left. Frame f begins at sample 2 * f, as the
    // channels are interleaved.
    const std::size_t n = std::min<std::size_t>(BLOCK_FRAMES, frames - f);
    effect.process(std::span<float>(signal).subspan(2 * f, 2 * n), static_cast<std::uint32_t>(n));
  }
  // The sine went in at amplitude 0.5, so 0.25 coming out reads as a gain of 0.5, about -6 dB.
  return test::amplitude_at(signal, 2, 0, frequency, 48000, 48000) / 0.5;
}

// The geometric means of neighbouring band centres, as the interface draws them too.
constexpr std::array<double, 9> CROSSOVERS_HZ{45.2548,   89.4427,  176.7767, 353.5534, 707.1068,
                                              1414.2136, 2828.427, 5656.854, 11313.709};

TEST(ChannelChain, CoefficientsFollowTheButterworthFormulasAtEachCrossover) {
  const ChannelChain chain(48000);
  static_assert(CROSSOVER_HZ.size() == CROSSOVERS_HZ.size());
  for (std::size_t k = 0; k < CROSSOVERS; ++k) {
    EXPECT_NEAR(static_cast<double>(CROSSOVER_HZ[k]), CROSSOVERS_HZ[k], 1e-3) << k;
    const double w = 2.0 * std::numbers::pi * CROSSOVERS_HZ[k] / RATE;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    const Biquad& lp = chain.lowpass()[k].stages[0];
    const Biquad& hp = chain.highpass()[k].stages[0];
    EXPECT_NEAR(lp.a1, -2.0 * std::cos(w) / a0, 1e-6) << k;
    EXPECT_NEAR(lp.a2, (1.0 - alpha) / a0, 1e-6) << k;
    // The tolerance is mostly relative because b0 is tiny at the lowest crossover: about 8.7e-6,
    // where the 1e-6 used for the other coefficients would let an error of 11 percent through.
    EXPECT_NEAR(lp.b0, (1.0 - std::cos(w)) / 2.0 / a0, 1e-7 + 2e-3 * static_cast<double>(lp.b0)) << k;
    EXPECT_EQ(lp.b2, lp.b0);
    EXPECT_NEAR(lp.b1, 2.0 * lp.b0, 1e-7);
    EXPECT_NEAR(hp.b0, (1.0 + std::cos(w)) / 2.0 / a0, 1e-6) << k;
    EXPECT_NEAR(hp.b1, -2.0 * hp.b0, 1e-6);
    // Exact equality, as both filters must share their poles: only then do the lowpass and
    // highpass sections sum to an all-pass.
    EXPECT_EQ(hp.a1, lp.a1);
    EXPECT_EQ(hp.a2, lp.a2);
    // Both stages of a section are the same biquad; each crossover's -6 dB point is its frequency.
    EXPECT_EQ(chain.lowpass()[k].stages[1].b0, lp.b0);
    // Each Butterworth stage is at 0.7071 at its corner frequency, and two in a row give 0.5.
    EXPECT_NEAR(std::abs(section_response(chain.lowpass()[k], CROSSOVER_HZ[k])), 0.5, 3e-3) << k;
  }
  // The lowest, a middle and the highest crossover at 48 kHz, worked out by hand from the formulas.
  struct Pinned {
    // Counted from 0, so 0, 4 and 8 stand for the crossovers near 45, 707 and 11314 Hz.
    std::size_t k;
    double lp_b0, a1, a2, hp_b0;
  };
  for (const Pinned& p : {Pinned{0, 8.736348e-06, -1.991622475, 0.991657420, 0.995819974},
                          Pinned{4, 2.009011e-03, -1.869269934, 0.877305977, 0.936643978},
                          Pinned{8, 2.670625e-01, -0.105282925, 0.173533035, 0.319703990}}) {
    const Biquad& lp = chain.lowpass()[p.k].stages[0];
    const Biquad& hp = chain.highpass()[p.k].stages[0];
    EXPECT_NEAR(lp.b0, p.lp_b0, 2e-3 * p.lp_b0) << p.k;
    EXPECT_NEAR(lp.a1, p.a1, 1e-5) << p.k;
    EXPECT_NEAR(lp.a2, p.a2, 1e-5) << p.k;
    EXPECT_NEAR(hp.b0, p.hp_b0, 1e-5) << p.k;
  }
}

struct BandCase {
  const char* name;
  std::size_t band;  // from 0
  float band_db;     // the other bands stay at 0 dB
};

class EqBandResponse : public testing::TestWithParam<BandCase> {};

TEST_P(EqBandResponse, MatchesTheCrossoverTreeAtEveryBandCentre) {
  const auto& c = GetParam();
  std::array<float, EQ_BANDS> gains_db{};
  gains_db[c.band] = c.band_db;
  std::array<float, EQ_BANDS> linear;
  // The limit itself counts as silence: -60 dB gives exactly 0, not the 0.001 of the formula, and
  // band5_removed sits right on it. A boost of 12 dB becomes about 3.98.
  for (std::size_t b = 0; b < EQ_BANDS; ++b) linear[b] = gains_db[b] <= -60.0f ? 0.0f : std::pow(10.0f, gains_db[b] / 20.0f);
  const ChannelChain chain(48000);
  for (const double centre : CENTRES) {
    const double expected = tree_magnitude(chain, linear, centre);
    EXPECT_NEAR(test::to_db(measured_gain(gains_db, centre)), test::to_db(expected), 0.02) << centre << " Hz";
  }
  // The band's own centre moves with the band's gain.
  std::array<float, EQ_BANDS> flat{};
  flat.fill(1.0f);
  // Compared with the flat response at the same frequency, so that only the effect of this band's
  // gain is left.
  const double change = test::to_db(tree_magnitude(chain, linear, CENTRES[c.band])) -
                        test::to_db(tree_magnitude(chain, flat, CENTRES[c.band]));
  // Neighbouring bands overlap at the centre, so the response moves by less than the band's gain:
  // 12 dB must give more than 6, and a removed band need only drop the level by more than 3. The
  // flat case takes neither branch.
  if (c.band_db > 0.0f) {
    EXPECT_GT(change, 0.5 * static_cast<double>(c.band_db));
  } else if (c.band_db < 0.0f) {
    EXPECT_LT(change, -3.0);
  }
}

// The names count bands from 1 and the index from 0: band3_boost is index 2, the 125 Hz band.
INSTANTIATE_TEST_SUITE_P(Bands, EqBandResponse,
                         testing::Values(BandCase{"flat", 0, 0.0f}, BandCase{"band1_boost", 0, 12.0f},
                                         BandCase{"band3_boost", 2, 12.0f}, BandCase{"band6_boost", 5, 12.0f},
                                         BandCase{"band9_boost", 8, 12.0f}, BandCase{"band10_boost", 9, 12.0f},
                                         BandCase{"band5_removed", 4, -60.0f}, BandCase{"band10_removed", 9, -80.0f}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EqEffect, AllBandsAtZeroDecibelsAreFlatFrom20HzTo20kHz) {
  std::array<float, EQ_BANDS> flat{};
  // Whole hertz, so that the one-second measurement holds whole periods.
  for (double frequency = 20.0; frequency <= 20000.0; frequency *= 1.25) {
    EXPECT_NEAR(test::to_db(measured_gain(flat, std::round(frequency))), 0.0, 0.01) << frequency << " Hz";
  }
  // The loop's steps of 1.25 end near 16156 Hz, since the next would pass 20 kHz, so the upper
  // edge is measured on its own.
  EXPECT_NEAR(test::to_db(measured_gain(flat, 20000.0)), 0.0, 0.01);
  // Between the measured tones too, on the filters' own response.
  const ChannelChain chain(48000);
  std::array<float, EQ_BANDS> ones;
  ones.fill(1.0f);
  for (double frequency = 20.0; frequency <= 20000.0; frequency *= 1.01)
    ASSERT_NEAR(test::to_db(tree_magnitude(chain, ones, frequency)), 0.0, 0.001) << frequency << " Hz";
}

TEST(EqEffect, AtUnityTheOutputIsTheSumOfTheTenBands) {
  std::vector<float> input(2 * 4096);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f) * (i % 3 == 0 ? 0.8f : 0.3f);
  ChannelChain all(48000);
  // One chain per band, as each carries its own filter state and must see every input sample once.
  // Gains weight finished bands and never enter that state, so all the chains evolve alike and the
  // ten solo outputs add up to the full one.
  std::array<ChannelChain, EQ_BANDS> single{ChannelChain(48000), ChannelChain(48000), ChannelChain(48000), ChannelChain(48000),
                                            ChannelChain(48000), ChannelChain(48000), ChannelChain(48000), ChannelChain(48000),
                                            ChannelChain(48000), ChannelChain(48000)};
  std::array<float, EQ_BANDS> ones;
  ones.fill(1.0f);
  for (const float x : input) {
    double sum = 0.0;
    for (std::size_t b = 0; b < EQ_BANDS; ++b) {
      std::array<float, EQ_BANDS> only{};
      only[b] = 1.0f;
      sum += static_cast<double>(single[b].process(x, only));
    }
    ASSERT_NEAR(all.process(x, ones), sum, 1e-5);
  }
}

TEST(EqEffect, AllBandsRemovedIsExactSilenceAndChannelsStaySeparate) {
  std::array<float, EQ_BANDS> off;
  off.fill(-60.0f);
  auto silent = EqEffect::from_state(control_with(off), 48000);
  auto block = test::sine(440.0, 0.9, BLOCK_FRAMES, 2);
  silent.process(block, BLOCK_FRAMES);
  // Exact comparison is possible because the gain is a true zero, not merely a small number.
  for (const float s : block) ASSERT_EQ(s, 0.0f);

  auto flat = EqEffect::from_state(control_with({}), 48000);
  auto left_only = test::sine(1000.0, 0.5, BLOCK_FRAMES, 2);
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) left_only[2 * f + 1] = 0.0f;
  flat.process(left_only, BLOCK_FRAMES);
  // The right lanes start at rest and take in nothing but zeros, so any other value here would
  // have leaked from the left.
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) ASSERT_EQ(left_only[2 * f + 1], 0.0f);
}

TEST(EqEffect, GainsAreReadOncePerBlock) {
  const EqControl control = control_with({});
  auto effect = EqEffect::from_state(control, 48000);
  auto first = test::sine(1000.0, 0.5, BLOCK_FRAMES, 2);
  effect.process(first, BLOCK_FRAMES);
  // The effect was built from a copy of this control, yet it sees the stores, because copies share
  // their cells.
  for (auto& cell : control.cells().gains_db) cell.store(-70.0f);
  auto second = test::sine(1000.0, 0.5, BLOCK_FRAMES, 2);
  effect.process(second, BLOCK_FRAMES);
  // Silent from the first sample, though the filters still ring from the first block: the new
  // gains apply to the finished bands at once, without a ramp.
  for (const float s : second) ASSERT_EQ(s, 0.0f);
}

// The block form the effect runs is the per-sample band tree, channel by channel, to rounding:
// over noise in blocks of uneven sizes, with every band's gain moved between blocks.
TEST(EqEffect, ProcessesAsThePerSampleTreeOfEachChannel) {
  const EqControl control = control_with({});
  auto effect = EqEffect::from_state(control, 48000);
  // Two mono references for the one stereo effect. They live through all the blocks, as the effect
  // does, so state lost between blocks would show up as a difference.
  ChannelChain left(48000), right(48000);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  std::uniform_real_distribution<float> gain_db(-30.0f, 12.0f);
  // Sizes around the 64-frame tile: 64 fills one, 65 and 129 leave a single frame over, 1000 is 15
  // tiles and 40 frames, and 7 and 1 stay below a tile.
  for (const std::size_t frames : {1024u, 1000u, 7u, 64u, 65u, 1u, 1024u, 129u}) {
    std::array<float, EQ_BANDS> gains;
    for (std::size_t b = 0; b < EQ_BANDS; ++b) {
      const float db = b == 3 ? -70.0f : gain_db(random);  // one band cut to silence
      // Stored before process() runs, since the effect reads its gains at the start of the block.
      control.cells().gains_db[b].store(db);
      gains[b] = db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
    }
    std::vector<float> block(2 * frames);
    for (float& s : block) s = noise(random);
    // The effect overwrites its block in place, so the references need their own copy of the
    // input.
    const std::vector<float> input = block;
    effect.process(block, static_cast<std::uint32_t>(frames));
    for (std::size_t f = 0; f < frames; ++f) {
      // Not exact: the block form adds the bands in another order than the tree, so the last bits
      // may differ.
      ASSERT_NEAR(block[2 * f], static_cast<float>(left.process(static_cast<double>(input[2 * f]), gains)), 2e-6)
          << frames << " frames, frame " << f;
      ASSERT_NEAR(block[2 * f + 1], static_cast<float>(right.process(static_cast<double>(input[2 * f + 1]), gains)), 2e-6)
          << frames << " frames, frame " << f;
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::effects::eq
