// Once a channel is known and the receive task's sample buffer has grown to the largest fill,
// no datagram allocates on its way into the graph (Opus decoding and concealment included,
// counted through malloc), and the graph side reads it without allocating or waiting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/netaudio/codec/channel_encoder.h"
#include "audio/netaudio/codec/packet.h"
#include "audio/netaudio/receiver/net_receiver.h"
#include "audio/stream_recv/channel_receiver.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::netaudio::receiver {
namespace {

using graph::NetCodec;

// Opus payloads of a 1 kHz tone, one per 20 ms packet.
std::vector<std::vector<std::uint8_t>> opus_payloads(std::size_t count) {
  codec::ChannelEncoder encoder(NetCodec::Opus, 96000, graph::libopus_application(graph::OpusApplication::Audio));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> frame(codec::OPUS_FRAME);
  std::size_t t = 0;
  while (out.size() < count) {
    for (float& v : frame)
      v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(t++) / 48000));
    encoder.push(frame, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  }
  return out;
}

TEST(NetReceiverAllocations, NoneOnTheWayIntoTheGraphOnceWarm) {
  NetReceiver receiver(0, 1);
  auto reader = stream_recv::ChannelReceiver::new_with_channels(receiver.fanout().register_consumer(48000, false), 1);
  const auto payloads = opus_payloads(200);
  std::size_t next_payload = 0;
  auto datagram = [&](std::uint16_t seq) {
    std::uint16_t s = seq;
    return codec::assemble_packet(NetCodec::Opus, 0, s, payloads[next_payload++ % payloads.size()]);
  };
  std::vector<float> samples;
  std::vector<float> block(1024);

  // Warm: the channel is made, then the largest fill (50 packets) grows the sample buffer; the
  // reader's copy of its last block grows with its first block.
  {
    testing::CountingScope counted;
    receiver.handle_datagram(datagram(0), samples);
    EXPECT_GT(counted.allocations(), 0u);  // a new channel's state and ring: the counter is live
  }
  for (std::uint16_t seq : {std::uint16_t{1}, std::uint16_t{52}}) receiver.handle_datagram(datagram(seq), samples);
  for (int i = 0; i < 60; ++i) reader.mix_block(block);

  // In order, gaps of one and three packets, a repeat, a late packet: each is judged, decoded
  // or concealed and pushed; the reader plays a block after each.
  std::vector<std::vector<std::uint8_t>> traffic;
  std::uint16_t seq = 52;
  for (int round = 0; round < 20; ++round) {
    traffic.push_back(datagram(++seq));
    seq = static_cast<std::uint16_t>(seq + 2);
    traffic.push_back(datagram(seq));  // one missing
    seq = static_cast<std::uint16_t>(seq + 4);
    traffic.push_back(datagram(seq));  // three missing
    traffic.push_back(datagram(seq));  // repeat
    traffic.push_back(datagram(static_cast<std::uint16_t>(seq - 2)));  // late
  }
  std::uint64_t push_allocations = 0, read_allocations = 0, read_locks = 0;
  for (const auto& d : traffic) {
    {
      testing::CountingScope counted;
      receiver.handle_datagram(d, samples);
      push_allocations += counted.allocations();
    }
    testing::CountingScope counted;
    reader.mix_block(block);
    read_allocations += counted.allocations();
    read_locks += counted.locks();
  }
  EXPECT_EQ(push_allocations, 0u);
  EXPECT_EQ(read_allocations, 0u);
  EXPECT_EQ(read_locks, 0u);
  // The traffic did go through: 20 × (1 + 3) packets filled in, besides the warm-up's 50.
  EXPECT_EQ(receiver.stats().lost, 50u + 80u);
  float peak = 0;
  for (float v : block) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.1f);
}

}  // namespace
}  // namespace tavrin::audio::netaudio::receiver
