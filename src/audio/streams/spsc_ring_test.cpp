/*
 * Checks the sample ring and its generic form from both ends: bulk copies across the wrap,
 * discarding, lifetime of the two ends, empty rings, items with ownership, and allocation. Each
 * test makes a producer and a consumer end over one ring, drives them in turn on a single thread,
 * and compares what comes out with what went in. Samples are consecutive numbers, so a lost,
 * repeated or misplaced one shows up as a wrong value.
 */
#include "audio/streams/spsc_ring.h"
#include "tests/support/counting_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace tavrin::audio::streams {
namespace {

// Gives n consecutive values from first on: iota_block(3, 5.0f) is 5, 6, 7. Whole numbers this
// small are exact in a float, so the tests can compare with ==.
std::vector<float> iota_block(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SpscRing, BulkCopiesAcrossTheWrapKeepOrderAndCounts) {
  struct Case {
    const char* name;
    std::size_t capacity, before, taken, offered;
    // The smaller of offered and the free room. In "partial", 10 - 6 leaves 4, so 4 of the 8
    // offered go in.
    std::size_t pushed;
  };
  const Case cases[] = {
      {"fits", 10, 0, 0, 4, 4},
      {"exactly full", 10, 3, 0, 7, 7},
      {"partial", 10, 6, 0, 8, 4},
      {"full ring takes nothing", 10, 10, 0, 3, 0},
      {"wraps in two pieces", 10, 8, 7, 6, 6},
      {"wrap to the brim", 7, 5, 5, 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ring per case, so positions start from the beginning and before alone decides where
    // the block lands. With 8 of 10 slots written, a block of 6 has to run over the end.
    auto [tx, rx] = sample_ring(c.capacity);
    std::vector<float> sink(c.capacity);
    // Fatal, because the counts below are computed from before and taken and mean nothing if the
    // preparation fell short.
    ASSERT_EQ(tx.push(iota_block(c.before, 0.0f)), c.before);
    ASSERT_EQ(rx.pop(std::span(sink).first(c.taken)), c.taken);
    const auto block = iota_block(c.offered, 100.0f);
    EXPECT_EQ(tx.push(block), c.pushed);
    const std::size_t queued = c.before - c.taken + c.pushed;
    for (std::size_t q : {tx.queued(), rx.queued()}) EXPECT_EQ(q, queued);
    for (std::size_t f : {tx.free_space(), rx.free_space()}) EXPECT_EQ(f, c.capacity - queued);
    // The consumer sees the old leftovers, then the front of the new block; a peek past the
    // oldest sees the same and takes nothing.
    std::vector<float> out(queued);
    // One slot more than is queued, so the peek has to stop at the data and not at the buffer's
    // end. No pushed sample is -1, so a slot left unfilled cannot pass for one.
    std::vector<float> peeked(queued + 1, -1.0f);
    const std::size_t from = queued > 0 ? 1 : 0;
    ASSERT_EQ(rx.peek(from, peeked), queued - from);
    ASSERT_EQ(rx.queued(), queued);
    ASSERT_EQ(rx.pop(out), queued);
    // In "wraps in two pieces" 7 of 8 samples were taken, so out starts with the 7 left over and
    // goes on with 100 to 105.
    for (std::size_t i = 0; i < c.before - c.taken; ++i) EXPECT_EQ(out[i], static_cast<float>(c.taken + i));
    for (std::size_t i = 0; i < c.pushed; ++i) EXPECT_EQ(out[c.before - c.taken + i], 100.0f + static_cast<float>(i));
    for (std::size_t i = from; i < queued; ++i) EXPECT_EQ(peeked[i - from], out[i]) << i;
    EXPECT_EQ(rx.pop(out), 0u);
  }
}

TEST(SpscRing, SkipAndSkipAllDiscardOldestAndKeepLaterPushes) {
  auto [tx, rx] = sample_ring(8);
  tx.push(iota_block(6, 0.0f));
  EXPECT_EQ(rx.skip(2), 2u);
  float one = 0;
  ASSERT_EQ(rx.pop(std::span(&one, 1)), 1u);
  EXPECT_EQ(one, 2.0f);
  // Of 0 to 5, two were skipped and one popped, so 3 remain. Asking for more than is queued
  // discards what there is and returns that number.
  EXPECT_EQ(rx.skip(100), 3u);
  tx.push(iota_block(5, 10.0f));
  EXPECT_EQ(rx.skip_all(), 5u);
  EXPECT_EQ(rx.queued(), 0u);
  EXPECT_EQ(tx.free_space(), 8u);
  tx.push(iota_block(2, 20.0f));
  std::vector<float> out(4);
  ASSERT_EQ(rx.pop(out), 2u);
  EXPECT_EQ(out[0], 20.0f);
}

TEST(SpscRing, EachEndSeesTheOtherGoButMovingIsNotGoing) {
  auto [tx, rx] = sample_ring(4);
  EXPECT_TRUE(tx.consumer_alive());
  EXPECT_TRUE(rx.producer_alive());
  // The end now lives in moved and tx is detached, while the consumer must not notice any change.
  SampleProducer moved = std::move(tx);
  EXPECT_TRUE(rx.producer_alive());
  EXPECT_FALSE(tx.attached());
  moved.push(iota_block(3, 1.0f));
  moved = SampleProducer();  // assigning over an end ends it
  EXPECT_FALSE(rx.producer_alive());
  EXPECT_EQ(rx.queued(), 3u);  // what it wrote stays readable

  auto [tx2, rx2] = sample_ring(4);
  { SampleConsumer gone = std::move(rx2); }
  // The inner block has destroyed the consumer end by now, which is what the producer must see.
  EXPECT_FALSE(tx2.consumer_alive());
  EXPECT_EQ(tx2.push(iota_block(2, 0.0f)), 2u);  // pushing into an orphaned ring is harmless
}

TEST(SpscRing, DetachedAndEmptyRingsHoldNothing) {
  SampleProducer detached_tx;
  SampleConsumer detached_rx;
  auto [zero_tx, zero_rx] = sample_ring(0);
  const float sample = 1.0f;
  float out = 0;
  // A default-made end and an end of a zero-capacity ring must answer alike: no room, nothing
  // taken, nothing given.
  for (SampleProducer* tx : {&detached_tx, &zero_tx}) {
    EXPECT_EQ(tx->capacity(), 0u);
    EXPECT_EQ(tx->free_space(), 0u);
    EXPECT_EQ(tx->push(std::span(&sample, 1)), 0u);
    EXPECT_FALSE(tx->try_push(1.0f));
  }
  for (SampleConsumer* rx : {&detached_rx, &zero_rx}) {
    EXPECT_EQ(rx->pop(std::span(&out, 1)), 0u);
    EXPECT_EQ(rx->skip_all(), 0u);
    EXPECT_FALSE(rx->try_pop().has_value());
  }
  EXPECT_FALSE(detached_tx.consumer_alive());
  EXPECT_FALSE(detached_rx.producer_alive());
}

TEST(SpscRing, OwningItemsMoveThroughAndAFailedPushKeepsTheItem) {
  auto [tx, rx] = make_ring<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_push(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.try_push(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  // std::move is only a cast. The item may be moved from only once a slot is certain, otherwise
  // the caller would lose it on a full ring.
  EXPECT_FALSE(tx.try_push(std::move(third)));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(*third, 3);
  auto first = rx.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_TRUE(tx.try_push(std::move(third)));
  EXPECT_EQ(**rx.try_pop(), 2);
  EXPECT_EQ(**rx.try_pop(), 3);
  EXPECT_FALSE(rx.try_pop().has_value());
}

TEST(SpscRing, QueuedItemsAreDestroyedExactlyOnce) {
  auto token = std::make_shared<int>(0);
  {
    auto [tx, rx] = make_ring<std::shared_ptr<int>>(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_push(token));
    // The token itself and three queued copies make 4. Each skipped item must drop its copy at
    // once, not when its slot is written again.
    EXPECT_EQ(token.use_count(), 4);
    EXPECT_EQ(rx.skip(1), 1u);
    EXPECT_EQ(token.use_count(), 3);
    ASSERT_TRUE(tx.try_push(token));
    EXPECT_EQ(rx.skip_all(), 3u);
    EXPECT_EQ(token.use_count(), 1);
    ASSERT_TRUE(tx.try_push(token));
    ASSERT_TRUE(tx.try_push(token));
    EXPECT_EQ(token.use_count(), 3);
  }  // the two still queued go with the ring
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SpscRing, PushPopAndSkipAllocateNothing) {
  auto [tx, rx] = sample_ring(4096);
  auto [gtx, grx] = make_ring<std::unique_ptr<int>>(2);
  auto graph = std::make_unique<int>(7);
  const auto block = iota_block(1500, 0.0f);
  std::vector<float> out(1500);
  // Created after the rings, the blocks and the pointer, so that their own allocations stay out of
  // the count.
  testing::CountingScope scope;
  // Each round passes 3000 samples, so 50 rounds send 150000 through 4096 slots and the wrap is
  // crossed many times.
  for (int round = 0; round < 50; ++round) {
    tx.push(block);
    rx.pop(out);
    tx.push(block);
    rx.skip(700);
    rx.skip_all();
    (void)tx.queued();
    (void)rx.free_space();
    ASSERT_TRUE(gtx.try_push(std::move(graph)));
    // The same pointer goes round each time. graph is null after the push, so assigning to it
    // frees nothing.
    graph = std::move(*grx.try_pop());
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::streams
