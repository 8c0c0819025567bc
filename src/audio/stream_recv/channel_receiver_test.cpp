#include "audio/stream_recv/channel_receiver.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::audio::stream_recv {
namespace {

constexpr std::size_t N = TAP_BLOCK_SAMPLES;

// A consumer with one ring per channel key; pushes go straight into the rings.
struct Feeds {
  ConsumerHandle handle;
  std::map<std::string, streams::SampleProducer> producers;

  void attach(const std::string& key) {
    auto [tx, rx] = streams::sample_ring(8 * N);
    producers.emplace(key, std::move(tx));
    handle.tap_map->taps.emplace(key, PlaybackTap(std::move(rx)));
  }
  void push_block(const std::string& key, float value) {
    std::vector<float> block(N, value);
    producers.at(key).push(block);
  }
};

TEST(ChannelReceiver, MixesPlayingChannelsAndSpreadsMonoOverFrames) {
  Feeds feeds;
  feeds.attach("p:0");
  feeds.attach("p:1");
  feeds.attach("q:0");
  feeds.push_block("p:0", 0.25f);
  feeds.push_block("p:1", 0.5f);  // q:0 has nothing queued: it plays nothing
  ChannelReceiver receiver = ChannelReceiver::new_with_channels(std::move(feeds.handle), 0);

  std::vector<float> stereo(2 * N, 9.0f);
  receiver.mix_block(stereo);
  for (float s : stereo) ASSERT_FLOAT_EQ(s, 0.75f);

  std::vector<float> peer(N, 9.0f);
  receiver.prefix_mix("p:", peer);
  for (float s : peer) ASSERT_FLOAT_EQ(s, 0.75f);
  receiver.prefix_mix("q:", peer);
  for (float s : peer) ASSERT_FLOAT_EQ(s, 0.0f);

  std::vector<float> spread(2 * N, 9.0f);
  receiver.channel("p:1", spread);
  for (float s : spread) ASSERT_FLOAT_EQ(s, 0.5f);
  receiver.channel("p:9", peer);
  for (float s : peer) ASSERT_FLOAT_EQ(s, 0.0f);

  // Nothing more queued: the next block is silent.
  receiver.mix_block(stereo);
  for (float s : stereo) ASSERT_FLOAT_EQ(s, 0.0f);
}

TEST(ChannelReceiver, RepeatsTheLastBlockWhileTheTapMapIsHeld) {
  Feeds feeds;
  feeds.attach("0");
  feeds.push_block("0", 0.5f);
  feeds.push_block("0", 0.125f);
  std::shared_ptr<TapMap> map = feeds.handle.tap_map;
  ChannelReceiver receiver = ChannelReceiver::new_with_channels(std::move(feeds.handle), 1);

  std::vector<float> block(N);
  receiver.mix_block(block);
  std::vector<float> port(N, 9.0f);
  {
    std::lock_guard held(map->lock);
    std::thread([&] {
      receiver.mix_block(block);
      receiver.channel("0", port);
    }).join();
  }
  for (float s : block) ASSERT_FLOAT_EQ(s, 0.5f);  // repeated, the queued block left alone
  for (float s : port) ASSERT_FLOAT_EQ(s, 0.0f);

  std::vector<float> longer(2 * N, 9.0f);  // a different length cannot be repeated
  {
    std::lock_guard held(map->lock);
    std::thread([&] { receiver.mix_block(longer); }).join();
  }
  for (float s : longer) ASSERT_FLOAT_EQ(s, 0.0f);

  receiver.mix_block(block);
  for (float s : block) ASSERT_FLOAT_EQ(s, 0.125f);
}

TEST(ChannelReceiver, DemandLeaseCountsUntilReleased) {
  auto signal = std::make_shared<DemandSignal>();
  ConsumerHandle first;
  first.demand_lease = DemandLease(signal);
  ConsumerHandle second;
  second.demand_lease = DemandLease(signal);
  EXPECT_EQ(signal->lease_count(), 2u);

  ChannelReceiver a = ChannelReceiver::new_with_channels(std::move(first), 1);
  {
    ChannelReceiver b = ChannelReceiver::new_with_channels(std::move(second), 1);
    EXPECT_TRUE(b.holds_demand());
    a.release_demand();
    a.release_demand();
    EXPECT_FALSE(a.holds_demand());
    EXPECT_EQ(signal->lease_count(), 1u);
  }
  EXPECT_EQ(signal->lease_count(), 0u);  // dropping a receiver ends its lease
}

}  // namespace
}  // namespace tavrin::audio::stream_recv
