#include "audio/effects/noise_suppressor/dfn3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/effects/noise_suppressor/engine_factory.h"

namespace tavrin::audio::effects::noise_suppressor {
namespace {

// Networks giving the same answer every hop: one gain for every band, tap `coef` at the frame
// being enhanced, and a fixed local SNR.
class FixedNetworks final : public Dfn3Networks {
 public:
  FixedNetworks(float gain, float coef, float lsnr, bool fail = false)
      : gain_(gain), coef_(coef), lsnr_(lsnr), fail_(fail) {}
  bool step(const HopFeatures&, HopOutputs& out) noexcept override {
    out.gains.fill(gain_);
    for (auto& tap : out.coefs) tap.fill(Complex{});
    out.coefs[DF_ORDER - 1 - DF_LOOKAHEAD].fill(Complex(coef_, 0.0f));
    out.lsnr_db = lsnr_;
    return !fail_;
  }

 private:
  float gain_, coef_, lsnr_;
  bool fail_;
};

std::unique_ptr<Dfn3Engine> engine_with(float gain, float coef, float lsnr, EngineParams params = {}) {
  auto engine = Dfn3Engine::create(std::make_unique<FixedNetworks>(gain, coef, lsnr), params);
  EXPECT_TRUE(engine.has_value());
  return std::move(*engine);
}

std::vector<float> white(std::size_t n, float amplitude, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

std::vector<float> run(SpeechEnhancer& engine, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (std::size_t h = 0; h + HOP <= in.size(); h += HOP) {
    EXPECT_TRUE(engine.process_hop(std::span<const float, HOP>(in.data() + h, HOP),
                                   std::span<float, HOP>(out.data() + h, HOP)));
  }
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(Dfn3Bands, ThirtyTwoErbBandsCoverEveryBinWithAtLeastTwo) {
  const auto& widths = erb_band_widths();
  std::size_t total = 0;
  for (std::size_t w : widths) {
    EXPECT_GE(w, MIN_ERB_FREQS);
    total += w;
  }
  EXPECT_EQ(total, FREQS);
  EXPECT_EQ(widths.front(), 2u);
  EXPECT_GT(widths.back(), 20u);  // the top band is wide on the ERB scale
}

TEST(Dfn3Engine, UnitGainsAndAnIdentityDeepFilterReconstructTheInputDelayed) {
  EXPECT_EQ(DELAY_SAMPLES, 1440u);
  // ERB + deep filter (lsnr between the thresholds), ERB only, and the untouched spectrum.
  for (const float lsnr : {0.0f, 25.0f, 35.0f}) {
    auto engine = engine_with(1.0f, 1.0f, lsnr);
    const std::vector<float> in = white(HOP * 40, 0.5f);
    const std::vector<float> out = run(*engine, in);
    for (std::size_t n = 0; n < DELAY_SAMPLES; ++n) ASSERT_NEAR(out[n], 0.0f, 1e-6f) << n;
    for (std::size_t n = DELAY_SAMPLES; n < in.size(); ++n) {
      ASSERT_NEAR(out[n], in[n - DELAY_SAMPLES], 2e-6f) << "lsnr " << lsnr << " at " << n;
    }
  }
}

TEST(Dfn3Engine, ZeroGainsLeaveTheInputScaledByTheAttenuationLimit) {
  for (const float limit_db : {0.0f, 6.0f, 20.0f, 100.0f}) {
    EngineParams params;
    params.atten_lim_db = limit_db;
    auto engine = engine_with(0.0f, 0.0f, 0.0f, params);
    const std::vector<float> in = white(HOP * 30, 0.5f);
    const std::vector<float> out = run(*engine, in);
    const float scale = std::pow(10.0f, -limit_db / 20.0f);
    for (std::size_t n = DELAY_SAMPLES; n < in.size(); ++n) {
      ASSERT_NEAR(out[n], in[n - DELAY_SAMPLES] * scale, 2e-6f) << "limit " << limit_db << " at " << n;
    }
  }
}

TEST(Dfn3Engine, TheLocalSnrChoosesTheStages) {
  struct Case {
    float lsnr;
    Stage stage;
  };
  // Thresholds: minimum -10, ERB 30, deep filter 20.
  for (const Case c : {Case{-12.0f, Stage::NoiseOnly}, Case{-10.0f, Stage::ErbAndDf}, Case{20.0f, Stage::ErbAndDf},
                       Case{21.0f, Stage::ErbOnly}, Case{30.0f, Stage::ErbOnly}, Case{31.0f, Stage::Clean}}) {
    auto engine = engine_with(0.5f, 0.5f, c.lsnr);
    std::array<float, HOP> in{}, out{};
    engine->process_hop(in, out);
    EXPECT_EQ(engine->last_stage(), c.stage) << c.lsnr;
  }
  // New thresholds apply from the next hop.
  auto engine = engine_with(0.5f, 0.5f, 25.0f);
  std::array<float, HOP> in{}, out{};
  engine->set_thresholds(-10.0f, 30.0f, 26.0f);
  engine->process_hop(in, out);
  EXPECT_EQ(engine->last_stage(), Stage::ErbAndDf);
}

// A sine's level after `engine`, measured past its delay.
double sine_gain(SpeechEnhancer& engine) {
  std::vector<float> in(HOP * 60);
  for (std::size_t n = 0; n < in.size(); ++n) {
    in[n] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0));
  }
  const std::vector<float> out = run(engine, in);
  const std::size_t from = HOP * 20;
  return rms(std::span(out).subspan(from)) / rms(std::span(in).subspan(from));
}

TEST(Dfn3Engine, ThePostFilterPullsPartlyAttenuatedBinsFurtherDown) {
  EngineParams params;
  params.atten_lim_db = 100.0f;
  auto plain = engine_with(0.5f, 0.0f, 25.0f, params);  // ERB stage only: every bin at 0.5
  EXPECT_NEAR(sine_gain(*plain), 0.5, 1e-3);
  params.post_filter = true;
  params.post_filter_beta = 0.02f;
  auto filtered = engine_with(0.5f, 0.0f, 25.0f, params);
  // g = 0.5: g·sin(πg/2) = 0.353553, so (1 + β) / (1 + β·2) = 0.980769 more.
  EXPECT_NEAR(sine_gain(*filtered), 0.5 * 0.980769, 1e-3);
  filtered->set_post_filter_beta(-1.0f);
  EXPECT_NEAR(sine_gain(*filtered), 0.5, 1e-3);
}

TEST(Dfn3Engine, AFailedNetworkStepGivesASilentHop) {
  auto engine = Dfn3Engine::create(std::make_unique<FixedNetworks>(1.0f, 1.0f, 0.0f, true), EngineParams{});
  ASSERT_TRUE(engine.has_value());
  std::array<float, HOP> in{}, out{};
  in.fill(0.5f);
  out.fill(1.0f);
  EXPECT_FALSE((*engine)->process_hop(in, out));
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The built-in estimator on bursts of a 1 kHz tone in steady white noise: the noise between
// bursts drops by far more than the tone does.
TEST(StatisticalEstimator, SuppressesStationaryNoiseAndKeepsTheTone) {
  auto engine = create_engine_from({}, EngineParams{});
  ASSERT_TRUE(engine.has_value()) << engine.error();
  constexpr std::size_t burst = 48000 / 2;  // 0.5 s on, 0.5 s off, 6 s
  const std::vector<float> noise = white(48000 * 6, 0.05f, 11);
  std::vector<float> in(noise.size());
  for (std::size_t n = 0; n < in.size(); ++n) {
    const bool on = (n / burst) % 2 == 1;
    const double tone = on ? 0.3 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0) : 0.0;
    in[n] = noise[n] + static_cast<float>(tone);
  }
  const std::vector<float> out = run(**engine, in);
  // The last off and on stretches, past the estimator's start, aligned for the delay.
  const auto window = [&](const std::vector<float>& x, std::size_t start, std::size_t delay) {
    return rms(std::span(x).subspan(start + delay + 4800, burst - 9600));
  };
  const std::size_t off = burst * 8, on = burst * 9;
  const double noise_drop_db = 20 * std::log10(window(out, off, DELAY_SAMPLES) / window(in, off, 0));
  EXPECT_LT(noise_drop_db, -20.0);
  const double on_change_db = 20 * std::log10(window(out, on, DELAY_SAMPLES) / window(in, on, 0));
  EXPECT_GT(on_change_db, -1.0);
}

// The noise estimate follows a floor that changes: bursts of a 1 kHz tone over white noise whose
// level steps after 4 s. Three seconds later the noise between bursts is far down again and the
// tone (its 1 kHz component, measured apart from the noise) comes through whole.
TEST(StatisticalEstimator, FollowsANoiseFloorThatFallsOrRises) {
  struct Case {
    float before, after, tone;  // the tone stands some 20 dB over the later noise in its bin
  };
  const auto tone_at = [](std::size_t n) { return 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0; };
  for (const Case c : {Case{0.5f, 0.015f, 0.01f}, Case{0.015f, 0.15f, 0.05f}}) {
    auto engine = create_engine_from({}, EngineParams{});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    constexpr std::size_t burst = 48000 / 2;
    const std::vector<float> noise = white(48000 * 8, 1.0f, 13);
    std::vector<float> in(noise.size());
    for (std::size_t n = 0; n < in.size(); ++n) {
      const bool on = (n / burst) % 2 == 1;
      in[n] = noise[n] * (n < 48000 * 4 ? c.before : c.after) +
              (on ? static_cast<float>(static_cast<double>(c.tone) * std::sin(tone_at(n))) : 0.0f);
    }
    const std::vector<float> out = run(**engine, in);
    const std::size_t off = burst * 14 + 4800, on = burst * 15 + 4800, len = burst - 9600;
    const double noise_db =
        20 * std::log10(rms(std::span(out).subspan(off + DELAY_SAMPLES, len)) / rms(std::span(in).subspan(off, len)));
    EXPECT_LT(noise_db, -20.0) << c.before;
    // Amplitude of the 1 kHz component of the output over the burst, against the tone's own.
    double re = 0, im = 0;
    for (std::size_t n = on; n < on + len; ++n) {
      re += static_cast<double>(out[n + DELAY_SAMPLES]) * std::sin(tone_at(n));
      im += static_cast<double>(out[n + DELAY_SAMPLES]) * std::cos(tone_at(n));
    }
    const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(len);
    EXPECT_GT(20 * std::log10(amplitude / static_cast<double>(c.tone)), -1.0) << c.before;
  }
}

// Digital silence, ahead of the noise (a source starting late) or in a pause of it, leaves the
// estimator where it was: half a second after the noise comes back it is far down again.
TEST(StatisticalEstimator, NoiseAfterDigitalSilenceIsSuppressedWithinHalfASecond) {
  struct Case {
    std::size_t noise_before, silence;
  };
  for (const Case c : {Case{0, 4800}, Case{48000 * 3, 48000}}) {
    auto engine = create_engine_from({}, EngineParams{.atten_lim_db = 100.0f});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    std::vector<float> in = white(c.noise_before, 0.05f, 3);
    in.resize(in.size() + c.silence, 0.0f);
    const std::size_t back = in.size();
    const std::vector<float> noise = white(48000 * 2, 0.05f, 17);
    in.insert(in.end(), noise.begin(), noise.end());
    const std::vector<float> out = run(**engine, in);
    const std::size_t from = back + 48000 / 2, len = 48000;
    const double noise_db =
        20 * std::log10(rms(std::span(out).subspan(from + DELAY_SAMPLES, len)) / rms(std::span(in).subspan(from, len)));
    EXPECT_LT(noise_db, -20.0) << c.noise_before;
  }
}

TEST(StatisticalEstimator, TheAttenuationLimitBoundsTheNoiseReduction) {
  EngineParams params;
  params.atten_lim_db = 6.0f;
  auto engine = create_engine_from({}, params);
  ASSERT_TRUE(engine.has_value());
  const std::vector<float> in = white(48000 * 3, 0.05f, 5);
  const std::vector<float> out = run(**engine, in);
  const double drop_db =
      20 * std::log10(rms(std::span(out).subspan(48000 * 2)) / rms(std::span(in).subspan(48000 * 2)));
  EXPECT_NEAR(drop_db, -6.0, 0.5);
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_suppressor
