// Pushes, attachments, registrations and removals racing the real-time reads of one registry.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/stream_recv/channel_receiver.h"
#include "audio/stream_recv/fanout_registry.h"

namespace tavrin::audio::stream_recv {
namespace {

TEST(FanoutRegistryStress, PushesAndChangesAgainstReads) {
  auto registry = FanoutRegistry::network();
  // Registered before anything is pushed, so that every push reaches it.
  auto receiver = ChannelReceiver::new_with_channels(registry->register_consumer(48000, true), 2);
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  // What the reader heard: every packet carries 0.1, so a mix of the two channels stays within
  // 0.2 (a little more where the resampler rings at a packet's edge) and is never NaN.
  float loudest = 0.0f;
  float loudest_prefix = 0.0f;
  bool all_finite = true;

  std::thread reader([&] {
    std::vector<float> block(1024);
    auto listen = [&](float& peak) {
      for (const float v : block) {
        all_finite = all_finite && std::isfinite(v);
        peak = std::max(peak, std::fabs(v));
      }
    };
    while (!done.load()) {
      receiver.mix_block(block);
      listen(loudest);
      receiver.prefix_mix("p0:", block);
      listen(loudest_prefix);
      blocks.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::thread pusher([&] {
    const std::vector<float> packet(960, 0.1f);
    for (int round = 0; round < 80; ++round) {
      auto a = registry->attach_channel("p0:0", static_cast<std::uint16_t>(round));
      auto b = registry->attach_channel("p0:1", static_cast<std::uint16_t>(round));
      for (std::uint16_t seq = 0; seq < 20; ++seq) {
        broadcast_push(*a, seq, 1, packet);
        broadcast_push(*b, seq, 1, packet);
      }
    }
  });
  std::thread churn([&] {
    for (int round = 0; round < 80; ++round) {
      auto consumer = registry->register_consumer(44100, round % 2 == 0);
      registry->attach_channel("p1:0", 0);
      (void)registry->buffer_depth();
      registry->drop_prefix("p1:");
      registry->drop_channel("p0:1");
    }
  });
  pusher.join();
  churn.join();
  // Let the reader run against the final state for a while before stopping it: p0:0 is still
  // attached and holds at least the last round's packets.
  const int seen = blocks.load();
  while (blocks.load() < seen + 50) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_TRUE(all_finite);
  EXPECT_GT(loudest, 0.09f);
  EXPECT_LT(loudest, 0.25f);
  EXPECT_GT(loudest_prefix, 0.09f);
  EXPECT_LT(loudest_prefix, 0.25f);
}

}  // namespace
}  // namespace tavrin::audio::stream_recv
