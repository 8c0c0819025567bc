/*
 * Checks the accounting shared by a speaker's worker and its device callback, with neither a
 * device nor a second thread. The callback tests play the worker by pushing samples and storing
 * the matching fill, then call fill_buffer as the stream would. All rings here are stereo, so
 * sample counts are twice the frame counts.
 */
#include "audio/pipeline/output/speaker_ring.h"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/health/health.h"

namespace tavrin::audio::pipeline::output {
namespace {

TEST(SpeakerRing, TheTargetFollowsTheDevicePeriodWithinTheRing) {
  struct Case {
    std::uint64_t frames_asked;
    std::int64_t target;
  };
  // For 8192 frames the target is 8192 + 2048 = 10240. For 30000 the wanted 32048 would not fit
  // beside the period, so the cap 48000 - 32048 = 15952 wins. For 46000 the wanted 48048 exceeds
  // the ring, the cap becomes 0 and the floor of 3072 holds.
  for (const Case& c : {Case{0, 3072}, Case{256, 3072}, Case{512, 3072}, Case{1024, 3072}, Case{2048, 4096},
                        Case{4096, 6144}, Case{8192, 10240}, Case{30000, 15952}, Case{40000, 5952},
                        Case{46000, 3072}, Case{100000, 3072}}) {
    EXPECT_EQ(playback_target(c.frames_asked), c.target) << c.frames_asked;
  }
}

TEST(SpeakerRing, StartsEmptyWithTheInitialTargetAndSharesItsCellsWithSpeakerIo) {
  SpeakerRing ring = speaker_ring(2, 1500);
  EXPECT_EQ(ring.producer.capacity(), 96000u);
  EXPECT_EQ(ring.feed.target->load(), 3072);
  EXPECT_EQ(ring.feed.fill, ring.playback.fill);
  // Copied before the callback, so the values read below must arrive through the shared cells.
  const SpeakerIo copy = ring.io;
  EXPECT_EQ(copy.latency_frames, 1500u);
  std::vector<float> out(2 * 4096);
  ring.playback.fill_buffer(out);
  EXPECT_EQ(copy.target_frames->load(), 6144);
  EXPECT_EQ(copy.requested_samples->load(), out.size());
  EXPECT_EQ(copy.callbacks->load(), 1u);
}

TEST(SpeakerRing, ACallbackTakesWhatTheRingHoldsAndPadsTheRestWithCountedZeros) {
  struct Case {
    const char* name;
    std::size_t queued_frames;
  };
  for (const Case& c : {Case{"empty", 0}, Case{"short", 300}, Case{"enough", 2000}}) {
    SpeakerRing ring = speaker_ring(2, 0);
    std::vector<float> queued(2 * c.queued_frames);
    std::iota(queued.begin(), queued.end(), 1.0f);
    ASSERT_EQ(ring.producer.push(queued), queued.size());
    // Pushing into the ring does not touch fill; in the program SpeakerSink adds it. Left at 0, it
    // would go negative in the callback.
    ring.feed.fill->store(static_cast<std::int64_t>(c.queued_frames));

    // Neither -7 nor the queued values, which start at 1, equal 0, so each zero found in the tail
    // was written by the callback.
    std::vector<float> out(2 * 512, -7.0f);
    const std::uint64_t underrun_before = health::OUTPUT_UNDERRUN_SAMPLES.load();
    const std::size_t taken = ring.playback.fill_buffer(out);

    const std::size_t expect_taken = std::min(queued.size(), out.size());
    EXPECT_EQ(taken, expect_taken) << c.name;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken), queued.begin())) << c.name;
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), [](float v) {
      return v == 0.0f;
    })) << c.name;
    EXPECT_EQ(health::OUTPUT_UNDERRUN_SAMPLES.load() - underrun_before, out.size() - taken) << c.name;
    // With 300 frames queued all are taken and fill ends at 0; with 2000 the callback takes 512
    // and leaves 1488.
    EXPECT_EQ(ring.feed.fill->load(), static_cast<std::int64_t>(c.queued_frames - taken / 2)) << c.name;
    EXPECT_EQ(ring.feed.target->load(), 3072) << c.name;
    EXPECT_EQ(ring.io.read_samples->load(), taken) << c.name;
    EXPECT_EQ(ring.io.requested_samples->load(), out.size()) << c.name;
  }
}

// The worker sleeps until a whole block fits below the target: a callback wakes it only once the
// room is there, not at every period it takes.
TEST(SpeakerRing, ACallbackWakesTheWorkerOnlyOnceABlockFitsBelowTheTarget) {
  struct Case {
    std::int64_t fill;
    std::size_t period_frames;
    bool wakes;
  };
  // A block is 1024 frames, so with a target of 3072 the fill after the callback may be 2048 at
  // most: 2560 - 256 = 2304 stays silent, 2304 - 256 = 2048 wakes. A 2048-frame period raises the
  // target to 4096, where 5200 - 2048 = 3152 leaves only 944 frames.
  for (const Case& c :
       {Case{3072, 256, false}, Case{2560, 256, false}, Case{2304, 256, true}, Case{300, 256, true},
        Case{3072, 1024, true}, Case{3072, 512, false}, Case{5200, 2048, false}, Case{4096, 2048, true}}) {
    SpeakerRing ring = speaker_ring(2, 0);
    std::vector<float> queued(2 * static_cast<std::size_t>(c.fill));
    ASSERT_EQ(ring.producer.push(queued), queued.size());
    ring.feed.fill->store(c.fill);
    const std::uint32_t seen = ring.feed.wakeup->generation();
    std::vector<float> out(2 * c.period_frames);
    ring.playback.fill_buffer(out);
    EXPECT_EQ(ring.feed.wakeup->generation() != seen, c.wakes) << c.fill << " frames queued, " << c.period_frames;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output
