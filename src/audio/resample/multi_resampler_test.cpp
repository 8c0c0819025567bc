/*
 * Checks both converter forms by measuring what comes out of them: frame counts, signal quality,
 * error texts and heap use. Most signal tests make sines with tones(), push them through a
 * converter and judge the result with fit_tone() or rms(), after skipping the start, where the
 * filter still sees the initial silence. The fixed-input form is usually driven by run_fixed_in();
 * the fixed-output form is driven by asking for its input size before each call. The last two
 * tests count allocations, so their buffers are set up before the counting begins.
 */
#include "audio/resample/multi_resampler.h"

#include "tests/support/counting_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace tavrin::audio::resample {
namespace {

// Interleaved sines, one frequency per channel, at `rate`.
std::vector<float> tones(std::size_t frames, std::size_t first_frame, double rate, std::initializer_list<double> hz) {
  // `first_frame` sets the phase: blocks made with a running frame count join into one unbroken
  // sine, where restarting at 0 would put a jump at each block border.
  const std::size_t channels = hz.size();
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t ch = 0;
    for (double h : hz)
      out[f * channels + ch++] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * h * static_cast<double>(first_frame + f) / rate));
  }
  return out;
}

std::vector<float> run_fixed_in(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk,
                                const std::vector<float>& input, std::size_t channels) {
  auto r = MultiResampler::create(in_rate, out_rate, chunk, channels);
  EXPECT_TRUE(r.has_value());
  std::vector<float> out;
  // Feeds whole chunks and drops the rest: 44100 frames in chunks of 1024 make 43 calls, and the
  // last 68 frames are not converted.
  for (std::size_t at = 0; at + chunk * channels <= input.size(); at += chunk * channels)
    EXPECT_TRUE(r->process_chunk(std::span(input).subspan(at, chunk * channels), out).has_value());
  return out;
}

// One channel of `x` fitted as A sin + B cos at `hz`: the tone's power over the residual's.
struct Fit {
  double amplitude;
  double snr_db;
};
// Least-squares fit: the sums form the 2 × 2 normal equations for A and B, solved by determinants.
// Any delay of the converter only shifts weight between A and B, so it need not be known. `skip`
// counts frames, not samples.
Fit fit_tone(const std::vector<float>& x, std::size_t channels, std::size_t ch, std::size_t skip, double hz,
             double rate) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  const std::size_t frames = x.size() / channels;
  for (std::size_t f = skip; f < frames; ++f) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate;
    const double s = std::sin(w), c = std::cos(w), y = static_cast<double>(x[f * channels + ch]);
    ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t f = skip; f < frames; ++f) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate;
    const double model = a * std::sin(w) + b * std::cos(w);
    signal += model * model;
    const double e = static_cast<double>(x[f * channels + ch]) - model;
    noise += e * e;
  }
  // The amplitude does not depend on phase: A = 0.3 and B = 0.4 give 0.5. The ratio is one of
  // powers, hence 10 × log10; 140 dB means a residual of 1e-14 of the tone's power.
  return {std::hypot(a, b), 10.0 * std::log10(signal / noise)};
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(MultiResampler, FortyFourOneToFortyEightSizesAndRate) {
  auto r = MultiResampler::create(44100, 48000, 1024, 2);
  ASSERT_TRUE(r.has_value());
  // 1024 × 48000 / 44100 = 1114.56; times 1.05 is 1170.29, plus 10 is 1180.29, cut to 1180.
  EXPECT_EQ(r->max_output_frames(), 1180u);
  const auto input = tones(1024, 0, 44100, {440, 550});
  std::vector<float> out;
  constexpr int calls = 400;
  // The same block goes in each time, so the signal jumps at the borders; only the counts matter
  // here.
  for (int i = 0; i < calls; ++i) {
    const std::size_t before = out.size();
    ASSERT_TRUE(r->process_chunk(input, out).has_value());
    const std::size_t frames = (out.size() - before) / 2;
    // A call cannot give 1114.56 frames, so the fraction is carried over and calls give 1114 or
    // 1115.
    EXPECT_TRUE(frames == 1114 || frames == 1115) << frames;
  }
  const double average = static_cast<double>(out.size() / 2) / calls;
  // Over 400 calls the tolerance is 4 frames in total. A converter that lost the fraction and gave
  // 1114 each time would be off by 0.56 per call.
  EXPECT_NEAR(average, 1024.0 * 48000 / 44100, 0.01);  // 1114.56
}

TEST(MultiResampler, AppendsAndLeavesEarlierSamples) {
  auto r = MultiResampler::create(48000, 32000, 256, 1);
  ASSERT_TRUE(r.has_value());
  // Values a sine of amplitude 0.5 cannot produce, so overwritten samples would show.
  std::vector<float> out = {7.0f, 8.0f, 9.0f};
  ASSERT_TRUE(r->process_chunk(tones(256, 0, 48000, {1000}), out).has_value());
  ASSERT_GT(out.size(), 3u);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[2], 9.0f);
}

TEST(MultiResampler, EqualRatesStillFilter) {
  std::vector<float> impulse(2048, 0.0f);
  impulse[0] = 1.0f;
  const auto out = run_fixed_in(48000, 48000, 1024, impulse, 1);
  ASSERT_EQ(out.size(), 2048u);
  // Equal rates must not be short-cut to a copy, which would return the impulse unchanged, with
  // its peak of 1 at frame 0.
  EXPECT_NE(std::vector<float>(out.begin(), out.begin() + 1024), std::vector<float>(impulse.begin(), impulse.begin() + 1024));
  // A band-limited pulse: the peak half the taps later, spread over many samples.
  const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  EXPECT_EQ(peak, 128);
  EXPECT_GT(std::count_if(out.begin(), out.end(), [](float v) { return std::abs(v) > 1e-4f; }), 30);
  EXPECT_LT(out[128], 1.0f);
}

TEST(MultiResampler, ChunkingDoesNotChangeTheStream) {
  const auto input = tones(44100, 0, 44100, {997, 3001});
  // Both chunk sizes divide the 44100 frames evenly (42 × 1050 and 300 × 147), so neither run
  // drops a tail. 147 frames give exactly 160, while 1050 give 1142.86, so the two runs differ in
  // how often a border falls between output frames.
  const auto big = run_fixed_in(44100, 48000, 1050, input, 2);
  const auto small = run_fixed_in(44100, 48000, 147, input, 2);
  const std::size_t n = std::min(big.size(), small.size());
  ASSERT_GT(n, 90000u);
  // Allows for rounding only; a position or history lost at a chunk border would give far larger
  // differences.
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(big[i], small[i], 1e-5f) << i;
}

TEST(MultiResampler, SineThroughTheEnginesConversionsIsClean) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    std::size_t chunk;
  };
  // The conversions the engine makes, in the output graphs' chunk of 256 and in 1024.
  const Case cases[] = {{44100, 48000, 1024}, {44100, 48000, 256}, {48000, 44100, 1024},
                        {96000, 48000, 256},  {22050, 48000, 256}, {8000, 48000, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate << " in " << c.chunk);
    const auto input = tones(c.in_rate * 2, 0, c.in_rate, {1000, 1000});
    // Counted in output frames, so the filter's reach of 256 input frames is scaled by the ratio:
    // 8000 to 48000 Hz skips 1024 + 256 × 6 = 2560.
    const auto out = run_fixed_in(c.in_rate, c.out_rate, c.chunk, input, 2);
    // Past the start, where the filter still reaches back into the initial silence.
    const std::size_t skip = 1024 + 256 * c.out_rate / c.in_rate;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const Fit fit = fit_tone(out, 2, ch, skip, 1000, c.out_rate);
      EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 1e-4);  // passband gain within 0.001 dB
      EXPECT_GT(fit.snr_db, 140.0) << ch;
    }
  }
}

TEST(MultiResampler, StopBandToneIsRemoved) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    double hz;
  };
  // Above the output's Nyquist frequency when downsampling; and an upsampled tone near the
  // input's Nyquist frequency, whose image must not appear (measured as everything but the tone).
  const Case cases[] = {{48000, 44100, 23000}, {96000, 44100, 30000}, {48000, 16000, 9000}};
  // Each tone lies above half the output rate: 23000 and 30000 against 22050, 9000 against 8000.
  // It cannot be represented there, so whatever remains is an alias or leakage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const auto input = tones(c.in_rate, 0, c.in_rate, {c.hz});
    const auto out = run_fixed_in(c.in_rate, c.out_rate, 1024, input, 1);
    // The abrupt start of a tone spreads energy over other frequencies, some of which rightly pass
    // the filter; measuring it would hide the steady attenuation. One channel, so 2048 samples are
    // 2048 frames.
    const std::span<const float> steady(out.begin() + 2048, out.end());
    const double attenuation_db = 20.0 * std::log10(rms(steady) / rms(input));
    // These are amplitudes, hence 20 × log10: -130 dB leaves about 3.2e-7 of the input's level.
    EXPECT_LT(attenuation_db, -130.0);
  }
}

TEST(MultiResamplerOut, AlwaysAppendsExactlyOneChunkWhileTheRatioDrifts) {
  auto r = MultiResamplerOut::create(44100, 48000, 480, 2);
  ASSERT_TRUE(r.has_value());
  std::vector<float> out;
  std::size_t consumed = 0, produced = 0;
  for (int call = 0; call < 600; ++call) {
    const double relative = 1.0 + 0.05 * std::sin(call * 0.05);  // sweeps ±5 %
    // The sweep goes down to 0.95, just below the lowest ratio accepted, 1 / 1.05 = 0.9524, so it
    // is clamped.
    ASSERT_TRUE(r->set_ratio_relative(std::clamp(relative, 1 / 1.05, 1.05)).has_value());
    // Read after the ratio was set, since the new ratio changes the need. A count taken before it
    // could be refused as too many or be filled up with silence.
    const std::size_t need = r->input_frames_next();
    const auto input = tones(need, consumed, 44100, {1000, 2000});
    const std::size_t before = out.size();
    ASSERT_TRUE(r->process(input, out).has_value());
    ASSERT_EQ(out.size() - before, 480u * 2);
    consumed += need;
    produced += 480;
  }
  // The input taken follows the ratio: within one call's worth of the nominal.
  EXPECT_NEAR(static_cast<double>(consumed), static_cast<double>(produced) * 44100 / 48000, 480.0);
}

TEST(MultiResamplerOut, SteadyRatioGivesACleanTone) {
  auto r = MultiResamplerOut::create(44100, 48000, 480, 1);
  ASSERT_TRUE(r.has_value());
  std::vector<float> out;
  std::size_t consumed = 0;
  for (int call = 0; call < 200; ++call) {
    const std::size_t need = r->input_frames_next();
    // Starting each block at `consumed` keeps the sine unbroken although the block length varies;
    // a gap or a repeated frame would show up as residual in the fit.
    ASSERT_TRUE(r->process(tones(need, consumed, 44100, {1000}), out).has_value());
    consumed += need;
  }
  EXPECT_GT(fit_tone(out, 1, 0, 1024, 1000, 48000).snr_db, 130.0);
}

TEST(MultiResampler, ErrorsNameTheStep) {
  struct Case {
    std::uint32_t in_rate, out_rate;
    std::size_t chunk, channels;
  };
  // A file may declare any rate: 1 Hz would need buffers of hundreds of megabytes.
  const Case bad[] = {{48000, 0, 1024, 2},     {0, 48000, 1024, 2},     {48000, 44100, 0, 2},
                      {48000, 44100, 1024, 0}, {1, 48000, 256, 64},     {7999, 48000, 256, 2},
                      {768001, 48000, 256, 2}, {48000, 1, 256, 2},      {4294967295u, 48000, 256, 2}};
  // Both forms must refuse each case, though by different routes: a rate of 0 makes the
  // fixed-output form's ratio 0 or infinite before the rate check is reached, and zero channels
  // pass the chunk and rate checks and are refused when the converter itself is created.
  for (const Case& c : bad) {
    auto fixed_in = MultiResampler::create(c.in_rate, c.out_rate, c.chunk, c.channels);
    auto fixed_out = MultiResamplerOut::create(c.in_rate, c.out_rate, c.chunk, c.channels);
    ASSERT_FALSE(fixed_in.has_value());
    ASSERT_FALSE(fixed_out.has_value());
    EXPECT_EQ(fixed_in.error().kind(), error::AppError::Kind::Stream);
    EXPECT_TRUE(fixed_in.error().text().starts_with("resampler init: ")) << fixed_in.error().text();
    EXPECT_TRUE(fixed_out.error().text().starts_with("resampler init: ")) << fixed_out.error().text();
  }

  for (const std::uint32_t edge : {8000u, 768000u}) {
    EXPECT_TRUE(MultiResampler::create(edge, 48000, 256, 2).has_value()) << edge;
    EXPECT_TRUE(MultiResamplerOut::create(edge, 48000, 256, 2).has_value()) << edge;
  }
  const auto low = MultiResampler::create(1, 48000, 256, 64);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().text(), "resampler init: sample rate 1 Hz is outside 8000..768000 Hz");

  auto r = MultiResampler::create(48000, 44100, 64, 2);
  ASSERT_TRUE(r.has_value());
  std::vector<float> out;
  // The counter is shared by the whole process, so the test compares its growth, not its value.
  const std::uint64_t failures = health::RESAMPLE_FAILED_CALLS.load();
  // 130 samples in two channels are 65 frames, one more than the chunk.
  auto too_long = r->process_chunk(std::vector<float>(130), out);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(process_error(too_long.error()).text(), "resampler process: 65 frames given, the chunk is 64");
  EXPECT_EQ(health::RESAMPLE_FAILED_CALLS.load() - failures, 1u);
  // The refusal comes before the append, so not even part of the input's result is there.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(r->process_chunk(std::vector<float>(128), out).has_value());  // still usable

  auto o = MultiResamplerOut::create(48000, 44100, 64, 1);
  ASSERT_TRUE(o.has_value());
  // One value just above 1.05, one below 0.9524, and zero.
  for (double relative : {1.06, 0.9, 0.0}) {
    auto set = o->set_ratio_relative(relative);
    ASSERT_FALSE(set.has_value()) << relative;
    EXPECT_TRUE(set.error().text().starts_with("resampler process: "));
  }
  auto extra = o->process(std::vector<float>(o->input_frames_next() + 1), out);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().kind, ProcessFault::Kind::MoreThanNeeded);
  // Asks for the size again after the refusal and succeeds, so neither the refused ratios nor the
  // extra frame have left the converter unusable.
  EXPECT_TRUE(o->process(std::vector<float>(o->input_frames_next()), out).has_value());
}

TEST(MultiResampler, ProcessingAllocatesNothingOnceTheOutputIsReserved) {
  auto in = MultiResampler::create(44100, 48000, 256, 2);
  auto out_form = MultiResamplerOut::create(44100, 48000, 256, 2);
  ASSERT_TRUE(in.has_value() && out_form.has_value());
  // 600 frames cover both forms: the first takes 256 per call (512 samples), the second about 256
  // × 44100 / 48000 = 235.
  const auto input = tones(600, 0, 44100, {1000, 2000});
  std::vector<float> out;
  // Room for 64 results, 32 from each form. The maximum is 302 frames, above the 256 the second
  // form appends, so the vector never grows within the counted part.
  out.reserve(in->max_output_frames() * 2 * 64);
  // Opened after creation and reserve(), whose allocations are allowed and must not be counted.
  testing::CountingScope scope;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(in->process_chunk(std::span(input).first(512), out).has_value());
    ASSERT_TRUE(out_form->process(std::span(input).first(out_form->input_frames_next() * 2), out).has_value());
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

TEST(MultiResampler, RefusedCallsAllocateNothing) {
  auto in = MultiResampler::create(44100, 48000, 256, 2);
  auto out_form = MultiResamplerOut::create(44100, 48000, 256, 2);
  ASSERT_TRUE(in.has_value() && out_form.has_value());
  const std::vector<float> input(4096);
  // Left without capacity on purpose: 4096 samples are 2048 frames, too many for either form, and
  // a call that touched the output before refusing would have to allocate.
  std::vector<float> out;
  testing::CountingScope scope;
  EXPECT_FALSE(in->process_chunk(input, out).has_value());
  EXPECT_FALSE(out_form->process(input, out).has_value());
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::resample
