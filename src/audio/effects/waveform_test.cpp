/*
 * Exercises the sample ring from one thread, by tapping whole blocks and comparing snapshots with
 * them exactly. Block contents are chosen so that a wrong order, offset or channel stride changes
 * the result. Contention for the lock is not covered here.
 */
#include "audio/effects/waveform.h"

#include "audio/effects/effect.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::audio::effects::waveform {
namespace {

// Samples rise by 1e-4 from the base. A stereo block spans about 0.2, so blocks whose bases differ
// by 1 share no values and a misplaced block is noticed.
std::vector<float> block_of(std::size_t channels, float base) {
  std::vector<float> block(channels * BLOCK_FRAMES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = base + static_cast<float>(i) * 1e-4f;
  return block;
}

TEST(Waveform, BeforeTheFirstBlockTheRingIsSilentMono) {
  const WaveformHandle waveform("w", 48000, WAVEFORM_FRAMES);
  const WaveformHandle spectrum("s", 44100, SPECTRUM_FRAMES);
  const auto w = waveform.snapshot();
  // The stored count is still 0 at this point; the snapshot reports 1 so that the size and the
  // channel count agree.
  EXPECT_EQ(w.channels, 1u);
  EXPECT_EQ(w.samples, std::vector<float>(1024, 0.0f));
  EXPECT_EQ(spectrum.snapshot().samples.size(), 4096u);
  EXPECT_EQ(spectrum.sample_rate(), 44100u);
}

TEST(Waveform, SnapshotHoldsTheMostRecentFramesOldestFirst) {
  const WaveformHandle spectrum("s", 48000, SPECTRUM_FRAMES);
  std::vector<std::vector<float>> blocks;
  for (int b = 0; b < 6; ++b) {
    blocks.push_back(block_of(2, static_cast<float>(b)));
    spectrum.tap(blocks.back());
  }
  const auto snap = spectrum.snapshot();
  EXPECT_EQ(snap.channels, 2u);
  std::vector<float> expected;
  // Six blocks of 1024 frames make 6144, and the ring holds 4096, so blocks 0 and 1 have been
  // overwritten and 2 to 5 remain in order.
  for (std::size_t b = 2; b < 6; ++b) expected.insert(expected.end(), blocks[b].begin(), blocks[b].end());
  EXPECT_EQ(snap.samples, expected);

  const WaveformHandle waveform("w", 48000, WAVEFORM_FRAMES);
  // This ring holds exactly one block, so the second tap replaces the first entirely and the write
  // position returns to 0.
  waveform.tap(blocks[0]);
  waveform.tap(blocks[1]);
  EXPECT_EQ(waveform.snapshot().samples, blocks[1]);
}

TEST(Waveform, AChannelChangeRestartsTheRingAndReadsOldContentWithTheNewCount) {
  const WaveformHandle spectrum("s", 48000, SPECTRUM_FRAMES);
  const auto stereo = block_of(2, 1.0f);
  const auto mono = block_of(1, 5.0f);
  spectrum.tap(stereo);
  // The mono block restarts at buffer index 0 and overwrites the first 1024 of the 2048 stereo
  // samples. The write position is then 1024, where the snapshot starts reading.
  spectrum.tap(mono);
  const auto snap = spectrum.snapshot();
  EXPECT_EQ(snap.channels, 1u);
  ASSERT_EQ(snap.samples.size(), 4096u);
  // Frames 1024..2047 of the buffer still hold the second half of the stereo block.
  EXPECT_EQ(std::vector<float>(snap.samples.begin(), snap.samples.begin() + 1024),
            std::vector<float>(stereo.begin() + 1024, stereo.end()));
  // The newest block lies before the write position in the buffer, so it comes last in the
  // snapshot.
  EXPECT_EQ(std::vector<float>(snap.samples.end() - 1024, snap.samples.end()), mono);
}

TEST(Waveform, WideBlocksKeepTheirFirstSixtyFourChannels) {
  constexpr std::size_t channels = 66;
  const WaveformHandle waveform("w", 48000, WAVEFORM_FRAMES);
  std::vector<float> block(channels * BLOCK_FRAMES);
  // Each sample holds its own channel number, so a 64 or 65 in the snapshot would reveal a dropped
  // channel, and a wrong source stride would shift the pattern.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % channels);
  waveform.tap(block);
  const auto snap = waveform.snapshot();
  EXPECT_EQ(snap.channels, 64u);
  // One block fills the whole ring, so no initial zeros are left to break the pattern.
  for (std::size_t i = 0; i < snap.samples.size(); ++i) ASSERT_EQ(snap.samples[i], static_cast<float>(i % 64)) << i;
}

}  // namespace
}  // namespace tavrin::audio::effects::waveform
