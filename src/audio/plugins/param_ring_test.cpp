/*
 * Pushes known sequences from a single thread and checks what cursors hand back: order, the limit
 * per drain, the loss of overwritten entries and the starting point of a new reader. Successive
 * drains stand for successive audio blocks. The last test enters through JSON instead of direct
 * pushes.
 */
#include "audio/plugins/param_ring.h"

#include "tests/support/counting_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace tavrin::audio::plugins::param_ring {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, double>>;

// A single drain, so at most 64 entries; the cursor keeps its position and the rest comes with the
// next call.
Entries block(ParamCursor& cursor, const ParamRing& ring) {
  Entries got;
  cursor.drain(ring, [&](std::uint32_t id, double v) { got.emplace_back(id, v); });
  return got;
}

// On a new ring with from at 0, the id equals the push position, so a delivered id tells which
// push it came from. The value is half the id: 99 carries 49.5.
void push_n(ParamRing& ring, std::uint32_t from, std::uint32_t count) {
  for (std::uint32_t i = from; i < from + count; ++i) ring.push(i, i * 0.5);
}

TEST(ParamRing, NewRingDeliversNothingUntilTheFirstPush) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  EXPECT_TRUE(block(cursor, *ring).empty());
  EXPECT_EQ(ring->head(), 0u);
  ring->push(7, 0.25);
  EXPECT_EQ(ring->head(), 1u);
  EXPECT_EQ(block(cursor, *ring), (Entries{{7, 0.25}}));
  EXPECT_TRUE(block(cursor, *ring).empty());
}

TEST(ParamRing, HundredPushesArriveSixtyFourThenThirtySixInOrder) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  push_n(*ring, 0, 100);
  Entries first = block(cursor, *ring);
  Entries second = block(cursor, *ring);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 36u);
  EXPECT_EQ(first.front().first, 0u);
  EXPECT_EQ(first.back().first, 63u);
  EXPECT_EQ(second.front().first, 64u);
  EXPECT_EQ(second.back(), (std::pair<std::uint32_t, double>{99, 49.5}));
}

// 600 - 512 = 88, so ids 0 to 87 are gone and eight blocks of 64 deliver 88 to 599.
TEST(ParamRing, SixHundredPushesLoseTheOldestEightyEight) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  push_n(*ring, 0, 600);
  Entries all;
  for (int b = 0; b < 8; ++b) {
    Entries got = block(cursor, *ring);
    EXPECT_EQ(got.size(), 64u) << "block " << b;
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_TRUE(block(cursor, *ring).empty());
  ASSERT_EQ(all.size(), 512u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, 88 + i);
}

// Entries are not merged by id; both values reach the reader.
TEST(ParamRing, SameIdTwiceArrivesTwiceInPushOrder) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  ring->push(3, 0.1);
  ring->push(3, 0.9);
  EXPECT_EQ(block(cursor, *ring), (Entries{{3, 0.1}, {3, 0.9}}));
}

TEST(ParamRing, LateReaderNeverSeesEarlierPushesAndBothSeeLaterOnes) {
  auto ring = ParamRing::create();
  ParamCursor early(*ring);
  push_n(*ring, 0, 10);
  ParamCursor late(*ring);
  ring->push(0xFFFFFFFFu, 1.0);
  // The early cursor still stands at 0 and gets 10 + 1 entries; the late one was made at head 10
  // and gets just the last.
  Entries e = block(early, *ring);
  EXPECT_EQ(e.size(), 11u);
  EXPECT_EQ(block(late, *ring), (Entries{{0xFFFFFFFFu, 1.0}}));
}

TEST(ParamRing, AReaderMoreThan512BehindResumesAtHeadMinus512) {
  // 513 pushes: entry 0 was overwritten by entry 512; the reader resumes at entry 1, taking
  // nothing stale.
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  push_n(*ring, 0, 513);
  // Head is 513 and the cursor 0, a distance above 512, so drain moves the cursor to 513 - 512 =
  // 1.
  Entries got = block(cursor, *ring);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, 1u);
}

TEST(ParamRing, ReadingAllocatesNothingAndTakesNoLock) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  push_n(*ring, 0, 600);
  double sum = 0;
  // Opened after the set-up, because creating the ring allocates and push takes the writer mutex.
  testing::CountingScope counting;
  // Eight blocks empty the 512 entries still held; the ninth covers a drain that finds nothing.
  for (int b = 0; b < 9; ++b) cursor.drain(*ring, [&](std::uint32_t, double v) { sum += v; });
  EXPECT_EQ(counting.allocations(), 0u);
  EXPECT_EQ(counting.locks(), 0u);
  EXPECT_GT(sum, 0.0);
}

TEST(PushParams, NumericKeysInByteOrderOthersSkipped) {
  auto ring = ParamRing::create();
  ParamCursor cursor(*ring);
  push_params(*ring, nlohmann::json::parse(R"({"9": 1, "10": 2.5, "+3": -1, "-4": 1, "4294967295": 7,
      "4294967296": 8, "x": 1, "5": "text", "": 1, "6 ": 1, "+": 1, "07": true, "08": 0})"));
  // "+" sorts before the digits, so "+3" leads, then "08", "10", "4294967295" and "9". Leading
  // zeros are accepted; "07" is missing because its value is a boolean.
  EXPECT_EQ(block(cursor, *ring), (Entries{{3, -1.0}, {8, 0.0}, {10, 2.5}, {0xFFFFFFFFu, 7.0}, {9, 1.0}}));
}

}  // namespace
}  // namespace tavrin::audio::plugins::param_ring
