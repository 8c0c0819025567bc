/*
 * Feeds synthetic signals to the loudness meter effect and checks the levels it publishes. The
 * tests build a handle, construct a meter on it, push interleaved blocks of BLOCK_FRAMES frames
 * through `process` and then read the handle's cells, which the meter writes. `stepped_sine` makes
 * the tones and `feed` cuts them into blocks, with a callback for tests that watch a cell change
 * over time. Many expected values rest on block arithmetic at 48 kHz with 1024-frame blocks, so a
 * change of block size moves them.
 */
#include "audio/effects/lufs_meter.h"

#include "audio/effects/effect.h"
#include "tests/support/effect_test_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tavrin::audio::effects::lufs_meter {
namespace {

constexpr double RATE = 48000.0;

// Gives the peak amplitude of the sine, not its RMS: -20 dBFS becomes 0.1.
double dbfs(double db) { return std::pow(10.0, db / 20.0); }

// A 1 kHz sine whose level steps through `segments` of (seconds, dBFS), phase continuous.
std::vector<float> stepped_sine(std::initializer_list<std::pair<double, double>> segments, std::size_t channels) {
  std::vector<float> out;
  // Counts frames across all segments. Restarting it per segment could break the phase at a level
  // change and add a click to the measured signal.
  std::size_t f = 0;
  for (const auto& [seconds, db] : segments) {
    // Rounds because a product such as 1.34 x 48000 may land just below 64320 and lose a frame
    // when truncated.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * RATE));
    for (std::size_t i = 0; i < frames; ++i, ++f) {
      const auto v = static_cast<float>(dbfs(db) * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / RATE));
      for (std::size_t c = 0; c < channels; ++c) out.push_back(v);
    }
  }
  return out;
}

// Feeds whole blocks; calls `after_block(frames so far)` after each.
template <typename F>
void feed(LufsMeterEffect& meter, std::vector<float>& signal, std::size_t channels, F&& after_block) {
  const std::size_t block = channels * BLOCK_FRAMES;
  // A trailing partial block is dropped: 5 s is 240000 frames, so 234 blocks are fed and the last
  // 384 frames are not measured.
  for (std::size_t i = 0; i + block <= signal.size(); i += block) {
    meter.process(std::span<float>(signal).subspan(i, block), BLOCK_FRAMES);
    after_block((i + block) / channels);
  }
}

// One reference signal: `segments` holds (seconds, dBFS) pairs in playing order, and `name`
// becomes part of the test name, so it may hold only letters, digits and underscores.
struct LoudnessCase {
  const char* name;
  std::vector<std::pair<double, double>> segments;
  double integrated;
};

class Tech3341 : public testing::TestWithParam<LoudnessCase> {};

// EBU Tech 3341 test signals 1 to 5 (stereo 1 kHz sines): integrated -23.0 +-0.1 LUFS; where the
// signal ends on a steady level, momentary and short-term read that level too.
TEST_P(Tech3341, ReadsTheReferenceLoudness) {
  const auto& c = GetParam();
  std::vector<float> signal;
  for (const auto& [seconds, db] : c.segments) {
    // Each call starts at phase zero, yet the joins stay continuous because the segment lengths
    // used hold whole 1 kHz cycles (20.1 s is 20100 of them).
    const auto part = stepped_sine({{seconds, db}}, 2);
    signal.insert(signal.end(), part.begin(), part.end());
  }
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  ASSERT_TRUE(meter.has_stereo_meter());
  feed(meter, signal, 2, [](std::size_t) {});
  EXPECT_NEAR(handle.cells().integrated.load(), c.integrated, 0.1);
  const double last_db = c.segments.back().second;
  // The short-term window spans 3 s, so the last segment must fill it for the reading to equal
  // that level. The level test leaves out case 4, which ends at -72 dBFS.
  if (c.segments.back().first >= 3.0 && last_db > -40.0) {
    EXPECT_NEAR(handle.cells().momentary.load(), last_db, 0.1);
    EXPECT_NEAR(handle.cells().shortterm.load(), last_db, 0.1);
  }
}

// In case 3 the plain power mean would be about -24.2; the relative gate, 10 below that, drops the
// -36 parts and leaves -23. Case 4 adds parts under the -70 absolute gate. In case 5 nothing is
// gated: (40 x 0.00251 + 20.1 x 0.01) / 60.1 = 0.00502, which is -23.0.
INSTANTIATE_TEST_SUITE_P(
    Signals, Tech3341,
    testing::Values(LoudnessCase{"case1_minus23", {{20.0, -23.0}}, -23.0}, LoudnessCase{"case2_minus33", {{20.0, -33.0}}, -33.0},
                    LoudnessCase{"case3_relative_gate", {{10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}}, -23.0},
                    LoudnessCase{"case4_absolute_gate", {{10.0, -72.0}, {10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}, {10.0, -72.0}}, -23.0},
                    LoudnessCase{"case5_level_steps", {{20.0, -26.0}, {20.1, -20.0}, {20.0, -26.0}}, -23.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// EBU Tech 3341 test signal 9: -20 dBFS for 1.34 s and -30 dBFS for 1.66 s, repeated: short-term
// loudness -23.0 +-0.1 LUFS once the 3 s window is full.
TEST(LufsMeter, ShortTermLoudnessIsSteadyOverAnAlternatingSignal) {
  std::vector<float> signal;
  // The pattern repeats every 3 s, so a full 3 s window holds 1.34 s of the loud part and 1.66 s
  // of the quiet one wherever it starts: (1.34 x 0.01 + 1.66 x 0.001) / 3 = 0.00502, or -23.0.
  for (int r = 0; r < 5; ++r) {
    const auto part = stepped_sine({{1.34, -20.0}, {1.66, -30.0}}, 2);
    signal.insert(signal.end(), part.begin(), part.end());
  }
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  int checked = 0;
  feed(meter, signal, 2, [&](std::size_t frames) {
    // Waits for the window to fill plus 0.1 s of margin. A failed ASSERT leaves only this lambda,
    // so later blocks are still checked.
    if (frames >= 3 * 48000 + 4800) {
      ASSERT_NEAR(handle.cells().shortterm.load(), -23.0, 0.1) << frames;
      ++checked;
    }
  });
  // Guards against a run that checks nothing: 15 s gives 703 blocks, of which the last 558 pass
  // the frame test.
  EXPECT_GT(checked, 400);
}

TEST(LufsMeter, TruePeakOfAQuarterRateSineFindsThePeakBetweenSamples) {
  // EBU Tech 3341 test signal 15 style: fs/4 at -6 dBFS, sampled 45 degrees off its peaks.
  auto signal = test::sine(12000.0, 0.5, 48000, 2, RATE, std::numbers::pi / 4.0);
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  feed(meter, signal, 2, [](std::size_t) {});
  // Each sample sits at 0.5 x sin 45° = 0.354 in magnitude, which is -9.03 dBFS, while the wave
  // between them reaches 0.5, or -6.02 dBFS. Only an oversampled peak can land in the range
  // checked next.
  EXPECT_NEAR(handle.cells().sample_peak.load(), -9.03, 0.05);
  EXPECT_GE(handle.cells().tp_left.load(), -6.4f);
  EXPECT_LE(handle.cells().tp_left.load(), -5.8f);
  EXPECT_EQ(handle.cells().tp_right.load(), handle.cells().tp_left.load());
}

TEST(LufsMeter, MonoGoesToTheMonoMeterAndWideBlocksAreMeasuredOnTheirFirstPair) {
  auto mono = stepped_sine({{5.0, -23.0}}, 1);
  LufsHandle mono_handle("mono");
  LufsMeterEffect mono_meter(mono_handle, 48000);
  feed(mono_meter, mono, 1, [](std::size_t) {});
  // One channel of the stereo reference: 3 dB less loud.
  EXPECT_NEAR(mono_handle.cells().momentary.load(), -26.0, 0.1);
  EXPECT_EQ(mono_handle.cells().correlation.load(), 1.0f);

  auto pair = stepped_sine({{5.0, -23.0}}, 2);
  std::vector<float> wide;
  for (std::size_t f = 0; f < pair.size() / 2; ++f) {
    // The two extra channels exceed the pair's peak of 0.071, so a sample peak of 0.9 shows that
    // it covers all four channels, while the loudness stays that of the first two.
    wide.insert(wide.end(), {pair[2 * f], pair[2 * f + 1], 0.9f, -0.9f});
  }
  LufsHandle wide_handle("wide");
  LufsMeterEffect wide_meter(wide_handle, 48000);
  feed(wide_meter, wide, 4, [](std::size_t) {});
  EXPECT_NEAR(wide_handle.cells().momentary.load(), -23.0, 0.1);
  EXPECT_NEAR(wide_handle.cells().sample_peak.load(), 20.0 * std::log10(0.9), 1e-4);
}

TEST(LufsMeter, IntegratedLoudnessAndRangeUpdateOncePerSecondOfFrames) {
  auto signal = stepped_sine({{3.0, -23.0}}, 2);
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  std::vector<std::size_t> changes;
  float last = handle.cells().integrated.load();
  float last_lra = handle.cells().lra.load();
  feed(meter, signal, 2, [&](std::size_t frames) {
    const float now = handle.cells().integrated.load();
    const float lra = handle.cells().lra.load();
    // Records only visible changes: an update that stores the same two values again leaves no
    // entry, so the number of entries is not checked.
    if (now != last || lra != last_lra) changes.push_back(frames);
    last = now;
    last_lra = lra;
  });
  // 47 blocks (48128 frames) is the first whole-block count that reaches one second.
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), 48128u);
  // The 3 s signal yields 140 whole blocks, so updates can show at 48128 and 96256 frames; a third
  // would need block 141.
  for (const std::size_t frames : changes) EXPECT_EQ(frames % 48128, 0u) << frames;
  EXPECT_NEAR(handle.cells().integrated.load(), -23.0, 0.1);
  EXPECT_NEAR(handle.cells().lra.load(), 0.0, 0.1);
}

TEST(LufsMeter, ClipsCountSamplesAtOrAbovePointNineNineNine) {
  std::vector<float> block(2 * BLOCK_FRAMES, 0.998f);
  // These are sample indices, covering both signs, both channels and the last sample of the block.
  // The 0.998 fill stays just under the limit.
  block[3] = 0.999f;
  block[100] = -0.999f;
  block[2047] = 1.5f;
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  meter.process(block, BLOCK_FRAMES);
  EXPECT_EQ(handle.cells().clips.load(), 3u);
  // The same block again adds another 3, so the count accumulates over calls.
  meter.process(block, BLOCK_FRAMES);
  EXPECT_EQ(handle.cells().clips.load(), 6u);
}

TEST(LufsMeter, LevelStatisticsOfADcSignal) {
  std::vector<float> block(2 * BLOCK_FRAMES, 0.25f);
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  // A 300 ms window is 14400 frames: 14 blocks give 14336, just short, and the 15th completes it.
  for (int b = 0; b < 15; ++b) meter.process(block, BLOCK_FRAMES);
  const auto& cells = handle.cells();
  EXPECT_FLOAT_EQ(cells.dc_offset.load(), 0.25f);
  // For a constant signal RMS and peak are the same: 20 log10(0.25) = -12.0412.
  EXPECT_NEAR(cells.rms.load(), -12.0412, 1e-3);
  EXPECT_NEAR(cells.sample_peak.load(), -12.0412, 1e-3);
  // One 300 ms window has passed: the floor is that window's level.
  EXPECT_NEAR(cells.noise_floor.load(), -12.0412, 1e-3);
  EXPECT_EQ(cells.correlation.load(), 1.0f);
}

TEST(LufsMeter, SilenceKeepsTheFloorAtMinus120AndReadsFullCorrelation) {
  std::vector<float> silence(2 * BLOCK_FRAMES, 0.0f);
  LufsHandle handle("lufs");
  // Presets a value the meter would not give for silence, so the write at the window end can be
  // seen. Neither construction nor the first 14 blocks may touch it.
  handle.cells().correlation.store(0.0f);
  LufsMeterEffect meter(handle, 48000);
  for (int b = 0; b < 14; ++b) meter.process(silence, BLOCK_FRAMES);
  EXPECT_EQ(handle.cells().correlation.load(), 0.0f);
  meter.process(silence, BLOCK_FRAMES);
  // Silence has no energy to correlate, and the meter reports 1 for it.
  EXPECT_EQ(handle.cells().correlation.load(), 1.0f);
  EXPECT_EQ(handle.cells().noise_floor.load(), -120.0f);
  EXPECT_EQ(handle.cells().momentary.load(), -120.0f);
  EXPECT_EQ(handle.cells().tp_left.load(), -120.0f);
}

TEST(LufsMeter, AnInvertedChannelReadsMinusOneCorrelationAtTheNextWindowEnd) {
  // Exactly the 15 blocks that complete one 300 ms window, so the correlation is written on the
  // last block.
  auto signal = test::sine(440.0, 0.5, 15 * BLOCK_FRAMES, 2);
  for (std::size_t f = 0; f < signal.size() / 2; ++f) signal[2 * f + 1] = -signal[2 * f];
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  feed(meter, signal, 2, [](std::size_t) {});
  EXPECT_FLOAT_EQ(handle.cells().correlation.load(), -1.0f);
}

TEST(LufsMeter, TheNoiseFloorIsTheQuietestWindowAboveMinus90) {
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 48000);
  auto run = [&](float level) {
    std::vector<float> block(2 * BLOCK_FRAMES, level);
    // Each run fills one window with a single level, so no window mixes two levels.
    for (int b = 0; b < 15; ++b) meter.process(block, BLOCK_FRAMES);
  };
  run(0.1f);     // -20 dBFS
  run(0.01f);    // -40 dBFS
  run(0.0001f);  // -80 dBFS
  run(0.00001f); // -100 dBFS: below the ceiling, ignored
  // A louder window at the end must not raise the minimum already found.
  run(0.5f);
  EXPECT_NEAR(handle.cells().noise_floor.load(), -80.0, 1e-3);
}

TEST(LufsMeter, AMeterThatCannotBeCreatedStillKeepsTheLevelStatistics) {
  LufsHandle handle("lufs");
  LufsMeterEffect meter(handle, 0);  // no loudness meter runs at 0 Hz
  EXPECT_FALSE(meter.has_stereo_meter());
  std::vector<float> block(2 * BLOCK_FRAMES, 0.5f);
  meter.process(block, BLOCK_FRAMES);
  // The peak is measured without the loudness meter: 0.5 is -6.02 dBFS. The momentary cell stays
  // at -120.
  EXPECT_NEAR(handle.cells().sample_peak.load(), -6.0206, 1e-3);
  EXPECT_EQ(handle.cells().momentary.load(), -120.0f);
}

}  // namespace
}  // namespace tavrin::audio::effects::lufs_meter
