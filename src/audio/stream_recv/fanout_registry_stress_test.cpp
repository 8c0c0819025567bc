// Pushes, attachments, registrations and removals racing the real-time reads of one registry.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/stream_recv/channel_receiver.h"
#include "audio/stream_recv/fanout_registry.h"

namespace tavrin::audio::stream_recv {
namespace {

TEST(FanoutRegistryStress, PushesAndChangesAgainstReads) {
  auto registry = FanoutRegistry::network();
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};

  std::thread reader([&] {
    auto receiver = ChannelReceiver::new_with_channels(registry->register_consumer(48000, true), 2);
    std::vector<float> block(1024);
    while (!done.load()) {
      receiver.mix_block(block);
      receiver.prefix_mix("p0:", block);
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
  // Let the reader run against the final state for a while before stopping it.
  const int seen = blocks.load();
  while (blocks.load() < seen + 50) std::this_thread::yield();
  done.store(true);
  reader.join();
  SUCCEED();
}

}  // namespace
}  // namespace tavrin::audio::stream_recv
