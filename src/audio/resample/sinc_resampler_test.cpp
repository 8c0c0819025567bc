/*
 * Checks the converter mostly by giving two converters the same seeded noise and comparing their
 * whole output streams. The helper run feeds consecutive chunks and joins what comes out, and
 * max_difference measures how far two such streams lie apart. Where the two sides may differ by
 * rounding the tests allow a small tolerance, and where only the build, the cuts or the channel
 * count differ they demand equality to the bit. A converter carries its history from call to call,
 * so both sides of a comparison must have had the same input since they were made. The remaining
 * tests cover input counts, the choice of path and refused calls.
 */
#include "audio/resample/sinc_resampler.h"

#include "audio/resample/sinc_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace tavrin::audio::resample {
namespace {

// Runs `chunks` chunks of planar noise through `r` and returns each channel's whole output.
std::vector<std::vector<float>> run(SincResampler& r, std::size_t chunk, std::size_t chunks, unsigned seed) {
  // The generator is seeded anew on each call, so two converters with equal channel counts get
  // identical noise for the same seed and chunk sizes. Channels are filled one after another from
  // one generator, which makes the noise depend on the channel count as well.
  const std::size_t channels = r.channels();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.45f, 0.45f);
  std::vector<std::vector<float>> in(channels, std::vector<float>(chunk));
  // Room for a chunk's output with a tenth to spare, so that the limit on output never holds
  // frames back. For 1024 frames at 44.1 to 48 kHz this is 1226 + 16 = 1242, where about 1115 are
  // produced. ratio() includes any move made before the call, so a raised ratio gets more room.
  const std::size_t room = static_cast<std::size_t>(static_cast<double>(chunk) * r.ratio() * 1.1) + 16;
  std::vector<std::vector<float>> out(channels, std::vector<float>(room));
  std::vector<std::vector<float>> all(channels);
  std::vector<const float*> ip;
  std::vector<float*> op;
  for (auto& v : in) ip.push_back(v.data());
  for (auto& v : out) op.push_back(v.data());
  for (std::size_t c = 0; c < chunks; ++c) {
    for (auto& v : in) std::generate(v.begin(), v.end(), [&] { return noise(rng); });
    auto made = r.process(ip, chunk, op, room);
    EXPECT_TRUE(made.has_value());
    // EXPECT_TRUE lets the function go on, and a failed result has no count to read below.
    if (!made) break;
    for (std::size_t ch = 0; ch < channels; ++ch) all[ch].insert(all[ch].end(), out[ch].begin(), out[ch].begin() + static_cast<std::ptrdiff_t>(*made));
  }
  return all;
}

// Returns the largest absolute difference between samples at the same place. Only the length
// common to both streams is looked at, and it is handed back in compared: two empty streams would
// give 0, so callers must also check that enough was compared. The lengths are taken from the
// first channel, so a and b need at least one channel, and the channels within a stream must be
// equally long.
float max_difference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                     std::size_t& compared) {
  float worst = 0.0f;
  compared = std::min(a.front().size(), b.front().size());
  for (std::size_t ch = 0; ch < a.size(); ++ch)
    for (std::size_t i = 0; i < compared; ++i) worst = std::max(worst, std::abs(a[ch][i] - b[ch][i]));
  return worst;
}

TEST(SincResampler, ExactTablesStayWithinABitOfTheInterpolatedStream) {
  struct Case {
    std::uint32_t in, out;
    std::size_t channels;
  };
  // The exact path evaluates the kernel at each phase where the interpolating one takes a cubic
  // through its table, and sums in another order: the two agree within two float steps at full
  // scale (-132 dB), far below what either filter lets through.
  const Case cases[] = {{44100, 48000, 2}, {48000, 44100, 2}, {32000, 48000, 1}, {48000, 32000, 2},
                        {88200, 48000, 2}, {48000, 88200, 3}, {96000, 48000, 2}, {48000, 96000, 1},
                        {22050, 48000, 2}, {48000, 22050, 2}, {8000, 48000, 2},  {48000, 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " x" << c.channels);
    auto exact = SincResampler::create_for_rates(c.in, c.out, c.channels, 1024);
    // The cast comes before the division because both rates are integers: 48000 / 44100 would
    // otherwise give 1.
    auto plain = SincResampler::create(static_cast<double>(c.out) / c.in, c.channels, 1024);
    ASSERT_TRUE(exact.has_value() && plain.has_value());
    EXPECT_TRUE(exact->exact());
    EXPECT_FALSE(plain->exact());
    const auto a = run(*exact, 1024, 120, 7);
    // The same chunk size, count and seed as for the exact converter, so the streams differ only
    // by the path that made them.
    const auto b = run(*plain, 1024, 120, 7);
    std::size_t compared = 0;
    EXPECT_LE(max_difference(a, b, compared), 2.4e-7f);
    // Both tracked the same positions: the same frame count, give or take the last frame.
    EXPECT_LE(std::max(a.front().size(), b.front().size()) - compared, 1u);
    // Guards against a comparison of next to nothing. It asks for more than 119 of the 120 chunks
    // would yield, 132632 frames at 44.1 to 48 kHz, which leaves one chunk for the filter's delay
    // of half its taps.
    EXPECT_GT(compared, static_cast<std::size_t>(1024.0 * 119 * c.out / c.in));
  }
}

TEST(SincResampler, EveryBuildOfTheInnerLoopsGivesTheSameStream) {
  struct Case {
    std::uint32_t in, out;
    std::size_t channels;
    bool exact;
  };
  // Chunks of 331 frames leave groups of frames cut at call boundaries; channel counts 1 and 3
  // take the single-channel loops.
  const Case cases[] = {{44100, 48000, 2, true}, {48000, 44100, 3, true},  {8000, 48000, 1, true},
                        {96000, 48000, 2, true}, {44100, 48000, 3, false}, {48000, 44100, 1, false}};
  // The test compares two builds with each other, so with one build there is nothing to check.
  if (!kernels::supported(kernels::Isa::Avx2)) GTEST_SKIP() << "this processor has only the baseline build";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " x" << c.channels << (c.exact ? " exact" : ""));
    std::vector<std::vector<std::vector<float>>> streams;
    for (const auto isa : {kernels::Isa::Baseline, kernels::Isa::Avx2}) {
      auto r = c.exact ? SincResampler::create_for_rates(c.in, c.out, c.channels, 331)
                       : SincResampler::create(static_cast<double>(c.out) / c.in, c.channels, 331);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->use_isa(isa));
      // Only the interpolating cases are moved, because a move would take an exact converter off
      // its table. The factor 1.013 lies within the permitted 1 / 1.05 to 1.05.
      if (!c.exact) {
        ASSERT_TRUE(r->set_ratio_relative(1.013).has_value());
      }
      streams.push_back(run(*r, 331, 40, 11));
    }
    // The product is formed before the division and stays within 32 bits: 331 × 39 × 48000 is
    // 619,632,000, which gives 14050 frames for an input rate of 44100. Moving the ratio up by
    // 1.013 only lengthens the stream, so the bound holds there too.
    ASSERT_GT(streams[0].front().size(), 331u * 39 * c.out / c.in);
    EXPECT_EQ(streams[0], streams[1]);
  }
}

TEST(SincResampler, ChunkBoundariesDoNotChangeTheExactStream) {
  // Frames are rendered in groups where a whole group fits a call and alone elsewhere; both
  // give the same sums, so the stream is the same to the bit however it is cut.
  auto a = SincResampler::create_for_rates(44100, 48000, 2, 1024);
  // A second converter from the same rates, because feeding the first one twice would start the
  // second stream with the history of the first.
  auto b = SincResampler::create_for_rates(44100, 48000, 2, 1024);
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.45f, 0.45f);
  std::vector<std::vector<float>> input(2, std::vector<float>(8192));
  for (auto& ch : input) std::generate(ch.begin(), ch.end(), [&] { return noise(rng); });
  // Sends the same 8192 frames through r in calls of varying length. A chunk of 1024 stays as it
  // is and takes eight calls; other sizes shrink on each call to 8 and then start again at 97. The
  // 1200 frames of output room cover the largest call, which yields about 1115.
  const auto feed = [&](SincResampler& r, std::size_t chunk) {
    std::vector<std::vector<float>> out(2), part(2, std::vector<float>(1200));
    float* op[] = {part[0].data(), part[1].data()};
    for (std::size_t at = 0; at < 8192;) {
      // The last call takes what is left: the uneven cuts reach frame 8155 and end with 37 frames
      // instead of 54.
      const std::size_t n = std::min(chunk, 8192 - at);
      const float* ip[] = {input[0].data() + at, input[1].data() + at};
      auto made = r.process(ip, n, op, 1200);
      EXPECT_TRUE(made.has_value());
      for (std::size_t ch = 0; ch < 2; ++ch)
        out[ch].insert(out[ch].end(), part[ch].begin(), part[ch].begin() + static_cast<std::ptrdiff_t>(*made));
      at += n;
      if (chunk != 1024) chunk = chunk > 8 ? chunk / 2 + chunk % 7 : 97;  // uneven cuts: 97, 54, 32, 20 …
    }
    return out;
  };
  const auto one = feed(*a, 1024);
  const auto many = feed(*b, 97);
  ASSERT_EQ(one.front().size(), many.front().size());
  EXPECT_EQ(one, many);
}

TEST(SincResampler, AMonoStreamIsEitherChannelOfAStereoOne) {
  // One channel renders frames a whole number of cycles apart together, as two channels are
  // rendered, once a call has room for two cycles, and alone otherwise (97-frame calls at
  // 44.1 <-> 48 kHz); a frame is the same sum either way, on every build.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> noise(-0.45f, 0.45f);
  std::vector<float> input(40 * 331);
  std::generate(input.begin(), input.end(), [&] { return noise(rng); });
  // Every channel reads the same input and writes to the same buffer, so the result is one stream
  // whatever the channel count. Frames that do not fill a last chunk are left out: with 97 the
  // 13240 frames make 136 calls and 48 remain, for mono and stereo alike. The largest output is
  // 331 × 6 = 1986 frames at 8 to 48 kHz, within the 2400 of part.
  const auto feed = [&](SincResampler& r, std::size_t chunk) {
    const std::size_t channels = r.channels();
    std::vector<float> out, part(2400);
    std::vector<float*> op(channels, part.data());
    for (std::size_t at = 0; at + chunk <= input.size(); at += chunk) {
      std::vector<const float*> ip(channels, input.data() + at);
      auto made = r.process(ip, chunk, op, 2400);
      EXPECT_TRUE(made.has_value());
      out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(made.value_or(0)));
    }
    return out;
  };
  for (const auto& [in, out] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {8000u, 48000u}, {96000u, 48000u}}) {
    for (const auto isa : {kernels::Isa::Baseline, kernels::Isa::Avx2}) {
      if (!kernels::supported(isa)) continue;
      auto mono = SincResampler::create_for_rates(in, out, 1, 331);
      auto stereo = SincResampler::create_for_rates(in, out, 2, 331);
      ASSERT_TRUE(mono.has_value() && stereo.has_value());
      ASSERT_TRUE(mono->use_isa(isa) && stereo->use_isa(isa));
      // The stereo call writes both channels into one buffer, the second last: the same input.
      for (const std::size_t chunk : {331u, 97u})
        EXPECT_EQ(feed(*mono, chunk), feed(*stereo, chunk))
            << in << " -> " << out << " isa " << static_cast<int>(isa) << ", chunks of " << chunk;
    }
  }
}

TEST(SincResampler, InputNeededMatchesWhatAChunkConsumes) {
  auto r = SincResampler::create_for_rates(44100, 48000, 1, 4096);
  ASSERT_TRUE(r.has_value());
  std::vector<float> in(4096, 0.25f), out(4096);
  const float* ip[] = {in.data()};
  float* op[] = {out.data()};
  for (std::size_t want : {1u, 480u, 1115u, 7u, 3000u}) {
    // Asked again before each call, since the answer depends on the position the previous call
    // left behind. The largest request, 3000 frames, takes about 2756 input frames and fits the
    // 4096 the converter accepts.
    const std::size_t need = r->input_frames_needed(want);
    auto made = r->process(ip, need, op, want);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, want) << want;
  }
}

TEST(SincResampler, RatiosWithoutASmallTableKeepInterpolating) {
  // The two rates have no common factor, so the ratio would need 48000 phases where at most 1024
  // are tabulated. Creation still succeeds and falls back to interpolation, while a rate of 0
  // fails.
  auto odd = SincResampler::create_for_rates(47999, 48000, 2, 256);
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->exact());
  EXPECT_FALSE(SincResampler::create_for_rates(0, 48000, 2, 256).has_value());
}

TEST(SincResampler, MovingTheRatioLeavesTheTableWithoutAJump) {
  auto exact = SincResampler::create_for_rates(44100, 48000, 2, 1024);
  auto plain = SincResampler::create(48000.0 / 44100.0, 2, 1024);
  ASSERT_TRUE(exact.has_value() && plain.has_value());
  (void)run(*exact, 1024, 10, 3);
  (void)run(*plain, 1024, 10, 3);
  // Setting the ratio to its present value is no move and must keep the table.
  ASSERT_TRUE(exact->set_ratio_relative(1.0).has_value());
  EXPECT_TRUE(exact->exact());
  ASSERT_TRUE(exact->set_ratio_relative(1.02).has_value());
  ASSERT_TRUE(plain->set_ratio_relative(1.02).has_value());
  EXPECT_FALSE(exact->exact());
  // Both converters enter this run with equal history from the first ten chunks, so a position
  // lost in leaving the table would show as a difference.
  const auto a = run(*exact, 1024, 10, 4);
  const auto b = run(*plain, 1024, 10, 4);
  std::size_t compared = 0;
  EXPECT_LE(max_difference(a, b, compared), 1e-6f);
  EXPECT_GT(compared, 10000u);
}

TEST(SincResampler, RefusedInputIsCountedAndDescribedLater) {
  auto r = SincResampler::create(48000.0 / 44100.0, 2, 64);
  ASSERT_TRUE(r.has_value());
  std::vector<float> a(128), b(128);
  const std::vector<const float*> two_in{a.data(), b.data()};
  const std::vector<const float*> one_in{a.data()};
  const std::vector<float*> two_out{a.data(), b.data()};
  struct Case {
    // A span does not own its pointers, so the vectors behind it are named above and outlive the
    // cases.
    std::span<const float* const> input;
    std::size_t frames;
    std::string text;
  };
  const Case cases[] = {
      {one_in, 16, "1 input and 2 output channels given, 2 expected"},
      {two_in, 65, "65 input frames given, at most 64 fit"},
  };
  for (const auto& c : cases) {
    // The counter is shared by the whole process and other calls may have raised it, so only the
    // increase is checked.
    const std::uint64_t before = health::RESAMPLE_FAILED_CALLS.load();
    auto made = r->process(c.input, c.frames, two_out, 16);
    ASSERT_FALSE(made.has_value()) << c.text;
    EXPECT_EQ(describe(made.error()), c.text);
    EXPECT_EQ(health::RESAMPLE_FAILED_CALLS.load() - before, 1u) << c.text;
  }
  EXPECT_TRUE(r->process(two_in, 64, two_out, 16).has_value());  // still usable
}

}  // namespace
}  // namespace tavrin::audio::resample
