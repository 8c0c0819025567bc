/*
 * Runs real senders against a UDP socket on the loopback address: samples go into rings, and the
 * tests check the packets parsed from the datagrams or the figures counted. Each test uses node
 * ids of its own for its senders, because the registry outlives a test and a reused id could find
 * an earlier sender. Datagrams are awaited with a deadline, so a sender that stays silent fails a
 * test instead of hanging it.
 */
#include "audio/netaudio/sender/net_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/netaudio/codec/packet.h"
#include "runtime/race.h"
#include "runtime/udp_conn.h"

namespace tavrin::audio::netaudio::sender {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// A socket the test reads the sender's datagrams from, with a deadline per datagram.
struct Listener {
  // Port 0 gives each listener a free port, which addr() then reports as the sender's target.
  Listener(runtime::Runtime& runtime, const char* ip) : rt(runtime) {
    auto bound = runtime::UdpConn::bind(rt.executor(), {make_address(ip), 0});
    EXPECT_TRUE(bound.has_value());
    conn = *bound;
  }
  runtime::SocketAddr addr() const { return *conn->local_addr(); }
  std::optional<codec::ParsedPacket> next() {
    // The socket is a parameter, not a capture: parameters are kept in the coroutine frame,
    // captures in the lambda object.
    auto got = rt.block_on([](std::shared_ptr<runtime::UdpConn> c, std::vector<std::uint8_t>& buf)
                               -> boost::asio::awaitable<std::optional<std::size_t>> {
      // The outer value is missing when the ten seconds pass, the inner one when the receive
      // itself fails. Both end as no packet.
      auto r = co_await runtime::with_timeout(10s, c->recv(buf));
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    }(conn, buffer));
    if (!got || !*got) return std::nullopt;
    return codec::parse_packet(std::span<const std::uint8_t>(buffer).first(**got));
  }
  runtime::Runtime& rt;
  std::shared_ptr<runtime::UdpConn> conn;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
};

// Producer i and consumer i are the two ends of one ring, so the index is also the channel number.
std::pair<std::vector<streams::SampleProducer>, std::vector<streams::SampleConsumer>> rings(std::size_t n) {
  std::vector<streams::SampleProducer> tx;
  std::vector<streams::SampleConsumer> rx;
  for (std::size_t i = 0; i < n; ++i) {
    auto [p, c] = streams::make_ring<float>(48000);
    tx.push_back(std::move(p));
    rx.push_back(std::move(c));
  }
  return {std::move(tx), std::move(rx)};
}

struct SenderTest : ::testing::Test {
  runtime::Runtime rt;
};

TEST_F(SenderTest, ChannelsGoOutInOrderWithTheirOwnCounters) {
  Listener listener(rt, "127.0.0.1");
  auto sender = get_or_create(rt, "s-order", {listener.addr(), graph::NetCodec::Opus, 64000,
                                              graph::OpusApplication::Audio});
  auto [tx, rx] = rings(2);
  sender->set_send_consumers(std::move(rx));
  // 960 samples make one Opus frame here, so each push yields exactly one packet.
  const std::vector<float> frame(960, 0.1f);
  for (std::uint16_t k = 0; k < 3; ++k) {
    // A tick may fall between the two pushes. Channel 0 is filled first, so its packet still
    // arrives first.
    for (auto& p : tx) p.push(frame);
    for (std::uint8_t ch = 0; ch < 2; ++ch) {
      const auto packet = listener.next();
      ASSERT_TRUE(packet.has_value());
      EXPECT_EQ(packet->header.format, graph::NetCodec::Opus);
      EXPECT_EQ(packet->header.channel, ch);
      EXPECT_EQ(packet->header.sequence, k);
    }
  }
  // 500 samples are less than a frame: nothing for that channel until more come.
  tx[0].push(std::vector<float>(500, 0.1f));
  // The full frame on channel 1 serves as a marker: had channel 0 sent its 500 samples, that
  // packet would have arrived before this one.
  tx[1].push(frame);
  auto packet = listener.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header.channel, 1);
  // The encoder kept the 500 samples: 500 + 460 = 960 completes the frame. Its number is 3, after
  // 0, 1 and 2 from the loop, so the wait used up no number.
  tx[0].push(std::vector<float>(460, 0.1f));
  packet = listener.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header.channel, 0);
  EXPECT_EQ(packet->header.sequence, 3);

  // New rings: every channel starts again at 0, and a single ring sends channel 0 only.
  auto [tx1, rx1] = rings(1);
  sender->set_send_consumers(std::move(rx1));
  tx1[0].push(frame);
  packet = listener.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header.channel, 0);
  EXPECT_EQ(packet->header.sequence, 0);
  // The counters move once a send has finished, just after the datagram arrived here.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stats("s-order")->packets < 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Three rounds of two packets, one frame on channel 1, the completed one on channel 0 and one
  // from the new ring: 6 + 1 + 1 + 1 = 9. New rings restart the sequence numbers but not these
  // figures.
  EXPECT_EQ(stats("s-order")->packets, 9u);
}

// What the rings held when the graph stopped is sent and counted before the figures are read.
TEST_F(SenderTest, WaitingForTheSendsMakesTheFiguresFinal) {
  Listener listener(rt, "127.0.0.1");
  auto sender =
      get_or_create(rt, "s-final", {listener.addr(), graph::NetCodec::Opus, 64000, graph::OpusApplication::Audio});
  auto [tx, rx] = rings(1);
  sender->set_send_consumers(std::move(rx));
  // 2880 samples are three whole frames, so nothing stays behind in the encoder and three packets
  // are due.
  tx[0].push(std::vector<float>(3 * 960, 0.1f));
  // Dropping the producers must not discard what is already queued.
  tx.clear();  // the graph stopped
  ASSERT_TRUE(wait_sent("s-final", 5000ms));
  EXPECT_EQ(stats("s-final")->packets, 3u);
  // An unknown node is answered at once, without waiting out the bound.
  EXPECT_FALSE(wait_sent("s-none", 5000ms));
}

TEST_F(SenderTest, SettingsDecideWhetherTheSenderIsKept) {
  Listener listener(rt, "127.0.0.1");
  const SenderSettings pcm{listener.addr(), graph::NetCodec::PcmF32, 64000, graph::OpusApplication::Audio};
  auto first = get_or_create(rt, "s-keep", pcm);
  EXPECT_EQ(get_or_create(rt, "s-keep", pcm), first);
  SenderSettings other_rate = pcm;
  other_rate.bitrate = 96000;  // counts for a pcm sender too
  auto second = get_or_create(rt, "s-keep", other_rate);
  // The test still holds the first sender, so the new one cannot have been given the same address
  // by chance.
  EXPECT_NE(second, first);
  // The new sender has no rings yet, so its figures stay at zero however many ticks have passed.
  EXPECT_EQ(stats("s-keep"), (NetSenderStats{0, 0}));
  EXPECT_EQ(stats("s-none"), std::nullopt);
}

TEST_F(SenderTest, SendsToAnIpv6Target) {
  Listener listener(rt, "::1");
  auto sender = get_or_create(rt, "s-v6", {listener.addr(), graph::NetCodec::PcmI16, 0,
                                           graph::OpusApplication::Audio});
  auto [tx, rx] = rings(1);
  sender->set_send_consumers(std::move(rx));
  // 16-bit samples take two bytes, so 600 of them make a payload of 1200. Unlike Opus, no full
  // 960-sample frame is needed before a packet goes out.
  tx[0].push(std::vector<float>(600, 0.5f));
  const auto packet = listener.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header.format, graph::NetCodec::PcmI16);
  EXPECT_EQ(packet->payload.size(), 1200u);
}

}  // namespace
}  // namespace tavrin::audio::netaudio::sender
