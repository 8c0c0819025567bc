/*
 * Drives a registry through attachments, pushes, registrations and removals, then judges the
 * result by how many samples wait in a consumer's rings. Nothing reads those rings here, so a
 * depth is exactly the pre-fill silence plus the samples pushed since. Most cases need a consumer
 * handle kept in scope, because letting it go is what makes the consumer dead. The remaining
 * checks look at group hashes, a feed's sequence state, and the depth and demand the registry
 * reports.
 */
#include "audio/stream_recv/fanout_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/stream_recv/demand_signal.h"

namespace tavrin::audio::stream_recv {
namespace {

std::vector<float> samples(std::size_t n, float v = 0.25f) { return std::vector<float>(n, v); }

// SIZE_MAX means the consumer has no tap under the key, which keeps a missing tap distinct from
// one whose ring is empty (0).
std::size_t queued(const ConsumerHandle& h, const std::string& key) {
  std::lock_guard lock(h.tap_map->lock);
  const auto it = h.tap_map->taps.find(key);
  return it == h.tap_map->taps.end() ? SIZE_MAX : it->second.queued();
}

TEST(FanoutRegistry, GroupKeysAreTheFnvOfThePeerPart) {
  EXPECT_EQ(group_key_of("0"), 0xcbf29ce484222325ull);  // the empty text
  EXPECT_EQ(group_key_of(":7"), group_key_of("0"));
  EXPECT_EQ(group_key_of("a:0"), 0xaf63dc4c8601ec8cull);  // FNV-1a of "a"
  EXPECT_EQ(group_key_of("a:0"), group_key_of("a:1"));
  EXPECT_NE(group_key_of("a:0"), group_key_of("b:0"));
  // Only the last ":" splits the key, so both hash "x:y".
  EXPECT_EQ(group_key_of("x:y:3"), group_key_of("x:y:4"));
}

TEST(FanoutRegistry, AttachedChannelLinesUpWithItsNewestSibling) {
  struct Case {
    std::uint16_t first_seq;
    std::size_t prefill;
  };
  // The sibling's next_seq is 10 with 960 samples per packet, 1200 samples queued.
  const Case cases[] = {{10, 1200}, {12, 3120}, {9, 240}, {8, 0}, {200, 48000}};
  // The pre-fill is the sibling's depth moved by the sequence distance: 12 gives 1200 + 2 * 960 =
  // 3120, 9 gives 1200 - 960 = 240, and 8 would give -720, so it stops at 0. For 200 the sum is
  // 183600, far over the cap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_seq);
    auto registry = FanoutRegistry::network();
    const ConsumerHandle consumer = registry->register_consumer(48000, true);
    auto sibling = registry->attach_channel("p:0", 0);
    // The short first push makes the depth differ from a whole number of packets, while the second
    // leaves 960 as the packet size used for the distance.
    broadcast_push(*sibling, 8, 1, samples(240));
    broadcast_push(*sibling, 9, 1, samples(960));
    ASSERT_EQ(sibling->state.next_seq, 10u);
    ASSERT_EQ(queued(consumer, "p:0"), 1200u);
    registry->attach_channel("p:1", c.first_seq);
    EXPECT_EQ(queued(consumer, "p:1"), c.prefill);  // a pre-fill above half the ring is cut to 48000
    // Another peer's channel is no sibling.
    registry->attach_channel("q:0", c.first_seq);
    EXPECT_EQ(queued(consumer, "q:0"), 0u);
  }
}

TEST(FanoutRegistry, NewConsumerLinesUpTheChannelsThatCarriedTheNewestPacket) {
  auto registry = FanoutRegistry::network();
  const std::uint16_t seqs[] = {40, 41, 41};  // next_seq 41, 42, 42
  for (int ch = 0; ch < 3; ++ch) {
    auto feed = registry->attach_channel("p:" + std::to_string(ch), 0);
    broadcast_push(*feed, seqs[ch], 1, samples(960));
  }
  // Registering after the pushes means no ring holds old audio. Channel 0 still expects packet 41
  // and the others expect 42, so one packet of silence (960) puts their packet 42 level with
  // channel 0's.
  const ConsumerHandle consumer = registry->register_consumer(48000, true);
  EXPECT_EQ(queued(consumer, "p:0"), 0u);
  EXPECT_EQ(queued(consumer, "p:1"), 960u);
  EXPECT_EQ(queued(consumer, "p:2"), 960u);
}

TEST(FanoutRegistry, SequenceNumbersWrapForward) {
  auto registry = FanoutRegistry::network();
  auto feed = registry->attach_channel("p:0", 65535);
  broadcast_push(*feed, 65535, 1, samples(960));
  // next_seq is wider than the 16-bit wire number, so packet 0 after 65535 counts as one step
  // forward, not as a jump back.
  const std::uint64_t after_first = feed->state.next_seq;
  broadcast_push(*feed, 0, 1, samples(960));
  EXPECT_EQ(feed->state.next_seq, after_first + 1);
  // The push covers packets 1 to 3, so next_seq gains 3 on top of the earlier 1, and 2880 / 3
  // keeps the packet size at 960.
  broadcast_push(*feed, 3, 3, samples(2880));  // two concealed, then packet 3
  EXPECT_EQ(feed->state.next_seq, after_first + 4);
  EXPECT_EQ(feed->state.samples_per_packet, 960u);
}

TEST(FanoutRegistry, PushesReachEveryLiveConsumerAndNoDeadOne) {
  auto registry = FanoutRegistry::network();
  ConsumerHandle a = registry->register_consumer(48000, true);
  auto feed = registry->attach_channel("p:0", 0);
  {
    // The inner scope ends this consumer before the push below, while its ring's producer was
    // already in the feed.
    ConsumerHandle gone = registry->register_consumer(44100, false);
    EXPECT_EQ(registry->buffer_depth(), 2880u);
  }
  broadcast_push(*feed, 0, 1, samples(500));
  EXPECT_EQ(queued(a, "p:0"), 500u);
  EXPECT_EQ(feed->ring_producers.size(), 1u);  // the dead consumer's ring was dropped
  // The depth is read from the consumer's shared cell at each call, so a changed target shows
  // without registering again.
  a.target_cell->store(4000);
  EXPECT_EQ(registry->buffer_depth(), 4000u);
  a = ConsumerHandle{};
  EXPECT_EQ(registry->buffer_depth(), std::nullopt);
}

TEST(FanoutRegistry, ReattachingAKeyReplacesItsFeedAndTaps) {
  auto registry = FanoutRegistry::network();
  const ConsumerHandle consumer = registry->register_consumer(48000, true);
  auto old_feed = registry->attach_channel("p:0", 0);
  broadcast_push(*old_feed, 0, 1, samples(300));
  // Sequence 1 is just what the old feed expects next, so the distance is 0 and the new ring gets
  // the old depth, 300, as silence.
  auto new_feed = registry->attach_channel("p:0", 1);
  EXPECT_EQ(queued(consumer, "p:0"), 300u);  // lined up with the old feed, its sibling
  broadcast_push(*old_feed, 1, 1, samples(300));
  EXPECT_EQ(queued(consumer, "p:0"), 300u);  // the old feed reaches nobody any more
  EXPECT_TRUE(old_feed->ring_producers.empty() || !old_feed->ring_producers.front().consumer_alive());
}

TEST(FanoutRegistry, DropsByKeyPrefixAndClear) {
  auto registry = FanoutRegistry::network();
  const ConsumerHandle consumer = registry->register_consumer(48000, true);
  for (const char* key : {"p1:0", "p1:1", "p10:0", "p10:1"}) registry->attach_channel(key, 0);
  // The ":" in the prefix matters: "p1" alone would also match the keys of "p10".
  registry->drop_prefix("p1:");
  registry->push_channel("p1:0", samples(100));   // gone: nothing happens
  registry->push_channel("p10:0", samples(100));
  EXPECT_EQ(queued(consumer, "p10:0"), 100u);
  EXPECT_EQ(queued(consumer, "p1:0"), 0u);  // its tap stays, idle

  // Unlike the prefix removal, this takes the consumer's tap away too, hence SIZE_MAX below
  // instead of 0.
  registry->drop_channel("p10:1");
  EXPECT_EQ(queued(consumer, "p10:1"), SIZE_MAX);

  registry->clear();
  registry->attach_channel("p2:0", 0);
  EXPECT_EQ(queued(consumer, "p2:0"), SIZE_MAX);  // consumers from before the clear get nothing
  EXPECT_EQ(registry->buffer_depth(), std::nullopt);
}

TEST(FanoutRegistry, TextToSpeechResetAndDemand) {
  auto demand = std::make_shared<DemandSignal>();
  auto metrics = std::make_shared<PlaybackMetrics>();
  auto registry = FanoutRegistry::tts(demand, metrics);
  EXPECT_EQ(registry->feed_rate(), 24000u);
  registry->attach_channel("0", 0);
  ConsumerHandle consumer = registry->register_consumer(48000, true);
  EXPECT_EQ(demand->lease_count(), 1u);
  // The target counts feed samples: 720 at 24 kHz is 30 ms, whatever the consumer's output rate.
  EXPECT_EQ(consumer.target_cell->load(), 720u);
  // Must stop the test when null, since the pointer is dereferenced after the reset.
  ASSERT_TRUE(consumer.reset_generation);
  registry->push_channel("0", samples(480));
  EXPECT_EQ(queued(consumer, "0"), 480u);
  registry->reset_channel("0");
  EXPECT_EQ(consumer.reset_generation->load(), 1u);
  EXPECT_FALSE(consumer.reset_in_progress->load());
  // The fresh ring lines up with the old feed (next_seq 1, sequence 0): one packet less.
  EXPECT_EQ(queued(consumer, "0"), 0u);
  // The lease lasts as long as the handle, so replacing it with an empty one brings the count back
  // to 0.
  consumer = ConsumerHandle{};
  EXPECT_EQ(demand->lease_count(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::stream_recv
