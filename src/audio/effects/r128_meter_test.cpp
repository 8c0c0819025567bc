#include "audio/effects/r128_meter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::audio::effects::r128 {
namespace {

// libebur128 as the reference: this meter must read what it reads, to rounding.
struct Reference {
  struct Deleter {
    void operator()(ebur128_state* state) const noexcept { ebur128_destroy(&state); }
  };
  std::unique_ptr<ebur128_state, Deleter> state;

  Reference(std::size_t channels, std::uint32_t rate)
      : state(ebur128_init(static_cast<unsigned>(channels), rate,
                           EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                               EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK)) {}

  double read(int (*query)(ebur128_state*, double*)) const {
    double value = 0.0;
    EXPECT_EQ(query(state.get(), &value), EBUR128_SUCCESS);
    return value;
  }
  double peak(int (*query)(ebur128_state*, unsigned, double*), unsigned channel) const {
    double value = 0.0;
    EXPECT_EQ(query(state.get(), channel, &value), EBUR128_SUCCESS);
    return value;
  }
};

// Window readings agree to 1e-6 LU (or are both -inf); peaks to single-precision rounding.
// libebur128 keeps every block and gates each one; this meter keeps histograms of block
// loudness and estimates the share of the gate's own bin that lies above the gate. While few
// blocks are kept that share weighs: on these signals the integrated loudness came within
// 0.022 LU, the range within 1e-10 LU. The tolerances stay under half of the 0.1 LU a meter
// shows, and a relative gate moved by half a dB either way fails this comparison.
constexpr double WINDOW_TOLERANCE = 1e-6;
constexpr double INTEGRATED_TOLERANCE = 0.05;
constexpr double RANGE_TOLERANCE = 2 * Meter::HISTOGRAM_BIN_LU;

void expect_same_loudness(double ours, double reference, const char* what, double tolerance = WINDOW_TOLERANCE) {
  if (std::isinf(reference)) {
    EXPECT_EQ(ours, reference) << what;
  } else {
    EXPECT_NEAR(ours, reference, tolerance) << what;
  }
}

struct Case {
  const char* name;
  std::size_t channels;
  std::uint32_t rate;
  std::size_t block;  // frames per call
  double seconds;
};

class AgainstLibebur128 : public testing::TestWithParam<Case> {};

// Noise whose level moves in steps of 1.5 s between -45 and -5 dBFS, with silent stretches and
// a few full-scale clicks between samples' worth of ringing, fed in blocks of odd sizes.
TEST_P(AgainstLibebur128, ReadsTheSameLoudnessAndPeaks) {
  const Case& c = GetParam();
  auto meter = Meter::create(c.channels, c.rate);
  ASSERT_TRUE(meter.has_value());
  Reference reference(c.channels, c.rate);
  ASSERT_NE(reference.state, nullptr);

  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const auto total = static_cast<std::size_t>(c.seconds * c.rate);
  const std::size_t step = c.rate * 3 / 2;
  const float levels[] = {-23.0f, -45.0f, -200.0f, -5.0f, -30.0f, -12.0f, -200.0f, -18.0f};
  std::vector<float> block(c.block * c.channels);
  std::size_t next_summary = c.rate;
  for (std::size_t done = 0; done < total; done += c.block) {
    for (std::size_t i = 0; i < c.block; ++i) {
      const std::size_t frame = done + i;
      const float gain = std::pow(10.0f, levels[(frame / step) % std::size(levels)] / 20.0f);
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        float v = gain * noise(random);
        if (frame % 7919 == 11) v = ch == 0 ? 1.0f : -1.0f;
        block[i * c.channels + ch] = v;
      }
    }
    meter->add_frames(block.data(), c.block);
    ASSERT_EQ(ebur128_add_frames_float(reference.state.get(), block.data(), c.block), EBUR128_SUCCESS);

    expect_same_loudness(meter->momentary(), reference.read(ebur128_loudness_momentary), "momentary");
    expect_same_loudness(meter->shortterm(), reference.read(ebur128_loudness_shortterm), "short-term");
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(meter->sample_peak(ch), reference.peak(ebur128_sample_peak, ch));
      const double peak = reference.peak(ebur128_true_peak, ch);
      EXPECT_NEAR(meter->true_peak(ch), peak, peak * 2e-7) << "true peak of " << ch;
    }
    if (done + c.block >= next_summary) {
      next_summary += c.rate;
      expect_same_loudness(meter->integrated(), reference.read(ebur128_loudness_global), "integrated",
                           INTEGRATED_TOLERANCE);
      expect_same_loudness(meter->range(), reference.read(ebur128_loudness_range), "range", RANGE_TOLERANCE);
    }
    if (testing::Test::HasFailure()) FAIL() << "after " << done + c.block << " frames";
  }
  EXPECT_GT(meter->range(), 3.0);  // the level steps were measured, not only silence
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AgainstLibebur128,
    testing::Values(Case{"stereo_48k", 2, 48000, 1024, 14.0}, Case{"mono_48k_odd_blocks", 1, 48000, 1000, 14.0},
                    Case{"stereo_44k1_tiny_blocks", 2, 44100, 37, 7.0}, Case{"stereo_96k", 2, 96000, 4096, 8.0},
                    Case{"stereo_192k", 2, 192000, 1024, 6.0}, Case{"mono_11025", 1, 11025, 333, 14.0}),
    [](const testing::TestParamInfo<Case>& signal) { return std::string(signal.param.name); });

// The interpolator finds the peak between samples: a sine at a quarter of the rate sampled 45
// degrees off its crests peaks at sqrt(2) times its samples.
TEST(R128Meter, TruePeakRisesAboveTheSamplesOfAQuarterRateSine) {
  auto meter = Meter::create(1, 48000);
  ASSERT_TRUE(meter.has_value());
  std::vector<float> block(4800);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<float>(0.5 * std::sin(std::numbers::pi / 2.0 * static_cast<double>(i) + std::numbers::pi / 4.0));
  meter->add_frames(block.data(), block.size());
  EXPECT_NEAR(meter->sample_peak(0), 0.5 / std::numbers::sqrt2, 1e-6);
  EXPECT_NEAR(meter->true_peak(0), 0.5, 0.02);
}

TEST(R128Meter, NoMeterOutsideItsChannelsAndRates) {
  EXPECT_FALSE(Meter::create(0, 48000).has_value());
  EXPECT_FALSE(Meter::create(3, 48000).has_value());
  EXPECT_FALSE(Meter::create(2, 15).has_value());
  EXPECT_FALSE(Meter::create(2, 2822401).has_value());
  EXPECT_TRUE(Meter::create(2, 16).has_value());
}

}  // namespace
}  // namespace tavrin::audio::effects::r128
