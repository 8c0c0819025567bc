#include "audio/input_bridge/input_bridge.h"

#include "audio/health/health.h"
#include "tests/support/counting_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

namespace tavrin::audio::input_bridge {
namespace {

using streams::sample_ring;
using streams::SampleConsumer;
using namespace std::chrono_literals;

std::vector<float> ramp(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

const std::atomic<bool> no_stop{false};

TEST(InputBridge, ThirtyThirdAddIsRefusedAndAFreedSlotIsReused) {
  auto [tx, rx] = broadcast_channel();
  std::vector<SampleConsumer> readers;
  for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
    auto [p, c] = sample_ring(8);
    readers.push_back(std::move(c));
    auto added = tx.add(std::move(p));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->first, i);
    rx.apply_commands();  // keep the command ring from filling
  }
  auto [p33, c33] = sample_ring(8);
  auto refused = tx.add(std::move(p33));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid graph: input broadcast slots exhausted");
  EXPECT_FALSE(c33.producer_alive());  // the offered ring was let go

  ASSERT_TRUE(tx.remove(5).has_value());
  auto [p, c] = sample_ring(8);
  auto again = tx.add(std::move(p));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first, 5u);
}

TEST(InputBridge, ReplacedConsumerIsParkedThenFreedOnTheControlSide) {
  auto [tx, rx] = broadcast_channel();
  auto [p_old, c_old] = sample_ring(16);
  auto [p_new, c_new] = sample_ring(16);
  ASSERT_EQ(tx.add(std::move(p_old))->first, 0u);
  rx.apply_commands();
  ASSERT_TRUE(tx.remove(0).has_value());
  ASSERT_EQ(tx.add(std::move(p_new))->first, 0u);  // same index before the audio side ran

  rx.capture_push(ramp(4), 2);
  EXPECT_EQ(c_new.queued(), 4u);
  EXPECT_EQ(c_old.queued(), 0u);
  EXPECT_TRUE(c_old.producer_alive());  // parked in the return ring, not freed by the audio side

  ASSERT_TRUE(tx.remove(17).has_value());  // any control call drains the returns
  EXPECT_FALSE(c_old.producer_alive());
  EXPECT_TRUE(c_new.producer_alive());
}

TEST(InputBridge, TheControlSideFreesReturnsOnRequestAndSeesTheAudioSideGo) {
  auto [tx, rx] = broadcast_channel();
  auto [p, c] = sample_ring(16);
  ASSERT_TRUE(tx.add(std::move(p)).has_value());
  rx.apply_commands();
  ASSERT_TRUE(tx.remove(0).has_value());
  rx.apply_commands();
  EXPECT_TRUE(c.producer_alive());  // handed back, waiting in the return ring
  tx.drain_returns();
  EXPECT_FALSE(c.producer_alive());

  EXPECT_TRUE(tx.receiver_alive());
  { const BroadcastRx gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(InputBridge, CommandRingOverflowRefusesAndKeepsFlags) {
  auto [tx, rx] = broadcast_channel();
  std::vector<SampleConsumer> readers;
  auto add = [&, &tx = tx] {
    auto [p, c] = sample_ring(8);
    readers.push_back(std::move(c));
    return tx.add(std::move(p));
  };
  ASSERT_TRUE(add().has_value());  // command 1, slot 0
  // Commands 2 to one short of the ring's capacity.
  for (std::size_t i = 0; i < COMMAND_RING_CAPACITY / 2 - 1; ++i) {
    ASSERT_TRUE(tx.remove(0).has_value());
    ASSERT_TRUE(add().has_value());
  }
  ASSERT_TRUE(tx.remove(40).has_value());  // out of range: nothing queued
  ASSERT_TRUE(tx.remove(9).has_value());   // never added: nothing queued
  ASSERT_EQ(add()->first, 1u);             // the last command the ring holds

  auto failed_remove = tx.remove(0);
  ASSERT_FALSE(failed_remove.has_value());
  EXPECT_EQ(failed_remove.error().display(), "audio stream error: input broadcast cmd queue full");
  EXPECT_TRUE(tx.in_use(0));
  auto failed_add = add();
  ASSERT_FALSE(failed_add.has_value());
  EXPECT_EQ(failed_add.error().kind(), error::AppError::Kind::Stream);
  EXPECT_FALSE(readers.back().producer_alive());
  EXPECT_FALSE(tx.in_use(2));

  rx.apply_commands();
  EXPECT_TRUE(tx.remove(0).has_value());
}

TEST(InputBridge, CapturePushWritesWholeFramesAndCountsTheRest) {
  auto [tx, rx] = broadcast_channel();
  auto [p_small, c_small] = sample_ring(5);  // room for an odd number of samples
  auto [p_big, c_big] = sample_ring(100);
  auto small = tx.add(std::move(p_small));
  auto big = tx.add(std::move(p_big));
  const std::uint64_t overrun_before = health::CAPTURE_RING_OVERRUN_SAMPLES.load();

  rx.capture_push(ramp(8), 2);
  EXPECT_EQ(c_small.queued(), 4u);
  EXPECT_EQ(small->second.pushed->load(), 4u);
  EXPECT_EQ(small->second.dropped->load(), 4u);
  EXPECT_EQ(big->second.pushed->load(), 8u);
  EXPECT_EQ(big->second.dropped->load(), 0u);
  EXPECT_EQ(health::CAPTURE_RING_OVERRUN_SAMPLES.load() - overrun_before, 4u);

  // A consumer whose reader has gone is still written until full, then counted as dropped.
  { SampleConsumer gone = std::move(c_big); }
  rx.capture_push(ramp(90), 2);
  rx.capture_push(ramp(90), 2);
  EXPECT_EQ(big->second.pushed->load(), 100u);
  EXPECT_EQ(big->second.dropped->load(), 88u);
}

TEST(InputBridge, MaxQueuedLooksOnlyAtActiveConsumers) {
  auto [tx, rx] = broadcast_channel();
  EXPECT_FALSE(rx.max_queued().has_value());
  auto [p1, c1] = sample_ring(100);
  auto [p2, c2] = sample_ring(100);
  tx.add(std::move(p1));
  tx.add(std::move(p2));
  rx.capture_push(ramp(10), 2);
  c1.skip(6);
  EXPECT_EQ(rx.max_queued(), 10u);
  { SampleConsumer gone = std::move(c2); }
  EXPECT_EQ(rx.max_queued(), 4u);
  { SampleConsumer gone = std::move(c1); }
  EXPECT_FALSE(rx.max_queued().has_value());
}

TEST(InputBridge, BroadcastBlockingWithAnEmptyBlockOnlyAppliesCommands) {
  auto [tx, rx] = broadcast_channel();
  auto [p, c] = sample_ring(10);
  auto added = tx.add(std::move(p));
  rx.broadcast_blocking({}, 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c.queued(), 0u);
  EXPECT_FALSE(rx.max_queued() == std::nullopt);  // the add was applied
}

// One consumer that takes nothing (a speaker whose device went away, a graph slower than real
// time) must not hold the reader back: the others get the whole block at once, and it loses
// what did not fit, counted for it and in the health counters.
TEST(InputBridge, AFullConsumerLosesTheRestOfTheBlockWhileTheOthersGetIt) {
  auto [tx, rx] = broadcast_channel();
  auto [p_gone, c_gone] = sample_ring(2);
  auto [p_full, c_full] = sample_ring(10);
  auto [p_next, c_next] = sample_ring(8);
  auto gone = tx.add(std::move(p_gone));
  auto full = tx.add(std::move(p_full), Join::Empty, "speaker-b");
  auto next = tx.add(std::move(p_next));
  { SampleConsumer dropped = std::move(c_gone); }
  rx.capture_push(ramp(8, 100.0f), 2);  // leaves room for one frame in c_full
  c_next.skip_all();

  const std::uint64_t lost_before = health::FANOUT_DROPPED_SAMPLES.load();
  rx.broadcast_blocking(ramp(6), 2, no_stop, no_stop, 200us);
  std::vector<float> out(10);
  ASSERT_EQ(c_next.pop(out), 6u);
  EXPECT_EQ(out[5], 5.0f);
  ASSERT_EQ(c_full.pop(out), 10u);
  EXPECT_EQ(out[9], 1.0f);  // the frame that fitted
  EXPECT_EQ(full->second.pushed->load(), 10u);
  EXPECT_EQ(full->second.dropped->load(), 4u);
  EXPECT_EQ(health::FANOUT_DROPPED_SAMPLES.load() - lost_before, 4u);
  EXPECT_EQ(gone->second.pushed->load(), 2u);  // only what the capture push put there
  EXPECT_EQ(next->second.pushed->load(), 8u + 6u);
  EXPECT_EQ(next->second.dropped->load(), 0u);
  // Once it takes again, it is fed again.
  rx.broadcast_blocking(ramp(4, 50.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_full.queued(), 4u);
  EXPECT_EQ(full->second.dropped->load(), 4u);
}

// Every ring knows where its next sample stands in the input, from whichever path it was
// written and across what it lost, so that two rings of one input can be lined up.
TEST(InputBridge, EachRingKnowsWhereItsSamplesStandInTheInput) {
  auto [tx, rx] = broadcast_channel();
  auto [p_first, c_first] = sample_ring(100);
  auto [p_later, c_later] = sample_ring(8);
  (void)tx.add(std::move(p_first));
  EXPECT_FALSE(c_first.stream_position());  // nothing written yet
  rx.capture_push(ramp(10), 2);             // the input's samples 0..9 (valued as their place)
  (void)tx.add(std::move(p_later));
  rx.broadcast_blocking(ramp(6, 10.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_first.stream_position(), 0);
  EXPECT_EQ(c_later.stream_position(), 10);

  rx.capture_push(ramp(6, 16.0f), 2);  // room for 16 and 17 alone: 18..21 are lost
  std::vector<float> out(8);
  ASSERT_EQ(c_later.pop(out), 8u);
  EXPECT_EQ(out.back(), 17.0f);
  rx.broadcast_blocking(ramp(4, 22.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_later.stream_position(), 22);
  ASSERT_EQ(c_later.pop(std::span(out).first(1)), 1u);
  EXPECT_EQ(out[0], 22.0f);
  ASSERT_EQ(c_first.skip(20), 20u);
  EXPECT_EQ(c_first.stream_position(), 20);
}

// With no consumer able to take the whole block, nothing is lost: the reader waits for room.
TEST(InputBridge, BroadcastBlockingWaitsWhileNoConsumerHasRoom) {
  auto [tx, rx] = broadcast_channel();
  auto [p_a, c_a] = sample_ring(8);
  auto [p_b, c_b] = sample_ring(8);
  auto a = tx.add(std::move(p_a));
  auto b = tx.add(std::move(p_b));
  rx.broadcast_blocking(ramp(8, 100.0f), 2, no_stop, no_stop, 200us);

  std::atomic<bool> returned{false};
  std::jthread reader([&, &rx = rx] {
    rx.broadcast_blocking(ramp(6), 2, no_stop, no_stop, 200us);
    returned = true;
  });
  std::vector<float> out(8);
  ASSERT_EQ(c_b.pop(out), 8u);  // b makes room; a stays full and is dropped from then on
  reader.join();
  EXPECT_EQ(c_b.pop(out), 6u);
  EXPECT_EQ(out[5], 5.0f);
  EXPECT_EQ(a->second.dropped->load(), 6u);
  EXPECT_EQ(b->second.dropped->load(), 0u);
}

// The reader paces itself by the consumer with the least queued, so that one that stopped
// taking cannot starve the rest.
TEST(InputBridge, LeastQueuedLooksOnlyAtActiveConsumers) {
  auto [tx, rx] = broadcast_channel();
  EXPECT_FALSE(rx.least_queued().has_value());
  auto [p1, c1] = sample_ring(100);
  auto [p2, c2] = sample_ring(100);
  auto first = tx.add(std::move(p1));
  tx.add(std::move(p2));
  rx.capture_push(ramp(10), 2);
  c1.skip(6);
  EXPECT_EQ(rx.least_queued(), 4u);
  ASSERT_TRUE(tx.retire(first->first).has_value());
  EXPECT_EQ(rx.least_queued(), 10u);
  { SampleConsumer gone = std::move(c2); }
  EXPECT_FALSE(rx.least_queued().has_value());
}

TEST(InputBridge, ARetiringConsumerIsFedAsFarAsItHasRoomAndNeitherWaitedForNorPacedBy) {
  auto [tx, rx] = broadcast_channel();
  auto [p_old, c_old] = sample_ring(12);
  auto [p_new, c_new] = sample_ring(100);
  auto old_slot = tx.add(std::move(p_old));
  rx.broadcast_blocking(ramp(10), 2, no_stop, no_stop, 200us);
  auto new_slot = tx.add(std::move(p_new));
  ASSERT_TRUE(old_slot && new_slot);
  rx.broadcast_blocking(ramp(2, 10.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(rx.max_queued(), 12u);  // the old consumer paces the reader

  ASSERT_TRUE(tx.retire(old_slot->first).has_value());
  EXPECT_TRUE(tx.in_use(old_slot->first));
  EXPECT_EQ(rx.max_queued(), 2u);  // now the newcomer does
  // The old ring is full: the block goes on to the newcomer without a wait.
  rx.broadcast_blocking(ramp(6, 12.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_new.queued(), 8u);
  std::vector<float> out(4);
  ASSERT_EQ(c_old.pop(out), 4u);
  // Room for two frames of a three-frame block: whole frames only, the rest skipped.
  rx.broadcast_blocking(ramp(6, 18.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_old.queued(), 12u);
  EXPECT_EQ(old_slot->second.pushed->load(), 16u);
  EXPECT_EQ(c_new.queued(), 14u);
  // Retiring a free or unknown slot changes nothing.
  EXPECT_TRUE(tx.retire(31).has_value());
  EXPECT_TRUE(tx.retire(99).has_value());

  ASSERT_TRUE(tx.remove(old_slot->first).has_value());
  rx.apply_commands();
  tx.drain_returns();
  EXPECT_FALSE(c_old.producer_alive());
}

TEST(InputBridge, BroadcastBlockingStoppedEarlyLeavesWholeFrames) {
  auto [tx, rx] = broadcast_channel();
  auto [p, c] = sample_ring(10);
  auto added = tx.add(std::move(p));
  std::atomic<bool> stop{false};
  std::jthread reader([&, &rx = rx] { rx.broadcast_blocking(ramp(12), 3, no_stop, stop, 200us); });
  while (c.queued() == 0) std::this_thread::sleep_for(1ms);
  stop = true;
  reader.join();
  EXPECT_EQ(c.queued(), 9u);  // three 3-sample frames; the tenth free slot stays unused
  EXPECT_EQ(added->second.pushed->load(), 9u);
}

// A file's reader keeps its fullest consumer about 5760 frames ahead; a consumer joining
// later must come level with it, without holding the reader back before its output plays.
TEST(InputBridge, AConsumerJoiningInStepPlaysLevelWithTheOthers) {
  constexpr std::size_t ring = 2 * 48000;
  auto [tx, rx] = broadcast_channel();
  auto [p_old, c_old] = sample_ring(ring);
  auto [p_new, c_new] = sample_ring(ring);
  auto old = tx.add(std::move(p_old));
  rx.broadcast_blocking(std::vector<float>(10000, 0.5f), 2, no_stop, no_stop, 200us);

  auto joined = tx.add(std::move(p_new), Join::InStep);
  rx.broadcast_blocking(ramp(200, 1.0f), 2, no_stop, no_stop, 200us);
  rx.broadcast_blocking(ramp(200, 1.0f), 2, no_stop, no_stop, 200us);
  // 8192 frames of silence and no block yet; its queue does not pace the reader.
  EXPECT_EQ(c_new.queued(), 16384u);
  EXPECT_EQ(c_old.queued(), 10400u);
  EXPECT_EQ(rx.max_queued(), 10400u);

  // Its output takes 6000 frames, more than a speaker queues before its device asks.
  ASSERT_EQ(c_new.skip(12000), 12000u);
  ASSERT_EQ(c_old.skip(2000), 2000u);
  rx.broadcast_blocking(ramp(100, 500.0f), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_old.queued(), 8500u);
  // In step: both go on from the same place in the input (its 2001st sample), the newcomer's
  // silence standing for the samples before its first.
  EXPECT_EQ(c_old.stream_position(), 2000);
  EXPECT_EQ(c_new.stream_position(), 2000);
  std::vector<float> got(8500);
  ASSERT_EQ(c_new.pop(got), 8500u);
  const auto first_sound = std::ranges::find_if(got, [](float v) { return v != 0.0f; });
  EXPECT_EQ(first_sound - got.begin(), 8400);
  EXPECT_EQ(*first_sound, 500.0f);
  EXPECT_EQ(got.back(), 599.0f);
  EXPECT_EQ(joined->second.pushed->load(), 20500u);  // the silence counts as written
  EXPECT_EQ(old->second.pushed->load(), 10500u);

  // From now on it is fed and counted like the others.
  rx.broadcast_blocking(ramp(100), 2, no_stop, no_stop, 200us);
  EXPECT_EQ(c_new.queued(), 100u);
  EXPECT_EQ(rx.max_queued(), 8600u);
}

TEST(InputBridge, AudioSideNeitherAllocatesNorFreesWhileConsumersComeAndGo) {
  auto [tx, rx] = broadcast_channel();
  std::vector<float> block = ramp(256);
  std::uint64_t allocs = 0, frees = 0;
  for (int round = 0; round < 40; ++round) {
    auto [p, c] = sample_ring(1024);
    auto added = tx.add(std::move(p));
    ASSERT_TRUE(added.has_value());
    {
      testing::CountingScope scope;
      rx.capture_push(block, 2);
      allocs += scope.allocations();
      frees += scope.frees();
    }
    { SampleConsumer gone = std::move(c); }  // the reader goes first, as a dropped graph does
    ASSERT_TRUE(tx.remove(added->first).has_value());
    {
      testing::CountingScope scope;
      rx.apply_commands();
      rx.capture_push(block, 2);
      allocs += scope.allocations();
      frees += scope.frees();
    }
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(frees, 0u);
}

}  // namespace
}  // namespace tavrin::audio::input_bridge
