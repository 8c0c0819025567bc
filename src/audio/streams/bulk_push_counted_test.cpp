/*
 * Runs bulk_push_counted against real rings and checks the returned count, the drop counter and
 * the samples that come out. A table covers single pushes at chosen fill levels, and one case
 * covers empty input. A longer run keeps a ring overflowing while a reader follows the channel
 * order.
 */
#include "audio/streams/bulk_push_counted.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tavrin::audio::streams {
namespace {

TEST(BulkPushCounted, PushesWholeFramesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::size_t capacity, occupied, channels, offered;
    std::size_t pushed;
  };
  // With 100 slots, 90 taken and 3 channels, 10 are free; 10 % 3 = 1 comes off, so 9 go in.
  const Case cases[] = {
      {"odd stereo block loses its last sample", 100000, 0, 2, 1025, 1024},
      {"three free slots take one stereo frame", 100000, 100000 - 3, 2, 1025, 2},
      {"three-channel ring never splits a frame", 100, 90, 3, 12, 9},
      {"five channels", 100, 96, 5, 20, 0},
      {"mono keeps an odd block whole", 100000, 0, 1, 1025, 1025},
      {"mono fills an odd gap", 10, 3, 1, 9, 7},
      {"channel count 0 acts as mono", 10, 0, 0, 5, 5},
      {"full ring", 8, 8, 2, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = sample_ring(c.capacity);
    tx.push(std::vector<float>(c.occupied));
    std::vector<float> samples(c.offered);
    std::iota(samples.begin(), samples.end(), 1.0f);
    // Starting at 5 shows that drops are added to the counter, not written over it.
    std::atomic<std::uint64_t> counter{5};
    EXPECT_EQ(bulk_push_counted(tx, samples, c.channels, counter), c.pushed);
    EXPECT_EQ(counter.load(), 5 + c.offered - c.pushed);
    EXPECT_EQ(rx.queued(), c.occupied + c.pushed);
    // The zero filler goes first, so that out starts at samples[0].
    rx.skip(c.occupied);
    std::vector<float> out(c.pushed);
    rx.pop(out);
    for (std::size_t i = 0; i < c.pushed; ++i) ASSERT_EQ(out[i], samples[i]);
  }
}

TEST(BulkPushCounted, EmptyInputDoesNothing) {
  auto [tx, rx] = sample_ring(4);
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(bulk_push_counted(tx, {}, 2, counter), 0u);
  EXPECT_EQ(counter.load(), 0u);
  EXPECT_EQ(rx.queued(), 0u);
}

// A reader of a 3-channel ring that keeps overflowing must still find every channel in place.
TEST(BulkPushCounted, OverflowingOddWidthRingNeverRotatesChannels) {
  constexpr std::size_t channels = 3;
  auto [tx, rx] = sample_ring(1000);  // not a multiple of 3: free space rarely is either
  std::atomic<std::uint64_t> dropped{0};
  std::vector<float> block(channels * 77);
  std::vector<float> out(250);
  std::uint64_t offered = 0, pushed = 0, read = 0;
  for (int round = 0; round < 200; ++round) {
    for (std::size_t f = 0; f < block.size() / channels; ++f)
      for (std::size_t ch = 0; ch < channels; ++ch) block[f * channels + ch] = static_cast<float>(ch);
    pushed += bulk_push_counted(tx, block, channels, dropped);
    offered += block.size();
    // Five rounds read 1 + 51 + 101 + 151 + 201 = 505 samples against 1155 offered, so the ring
    // fills up.
    const std::size_t n = rx.pop(std::span(out).first(static_cast<std::size_t>(round % 5) * 50 + 1));
    // `read` runs on across rounds, as reads may end inside a frame; one split frame pushed would
    // shift every later channel.
    for (std::size_t i = 0; i < n; ++i, ++read) ASSERT_EQ(out[i], static_cast<float>(read % channels)) << read;
  }
  // Without a drop the channel check would prove nothing about overflow.
  EXPECT_GT(dropped.load(), 0u);
  EXPECT_EQ(pushed + dropped.load(), offered);
}

}  // namespace
}  // namespace tavrin::audio::streams
