#include "audio/netaudio/receiver/net_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "audio/netaudio/codec/packet.h"
#include "audio/stream_recv/channel_receiver.h"
#include "runtime/udp_conn.h"

namespace tavrin::audio::netaudio::receiver {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(NetReceiver, JudgesSequenceNumbers) {
  struct Step {
    std::uint16_t seq;
    Verdict verdict;
    std::uint16_t missing;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> restart = {{1000, Verdict::Accept, 0}};
  for (std::uint16_t s = 0; s < 24; ++s) restart.push_back({s, Verdict::Drop, 0});
  restart.push_back({24, Verdict::Reset, 0});  // the 25th late packet in a row
  const Case cases[] = {
      {"gap filled", {{7, Verdict::Accept, 0}, {10, Verdict::Accept, 2}}},
      {"wraps", {{65535, Verdict::Accept, 0}, {0, Verdict::Accept, 0}}},
      {"jump of 52 resets", {{100, Verdict::Accept, 0}, {152, Verdict::Reset, 0}}},
      {"jump of 51 fills 50", {{100, Verdict::Accept, 0}, {151, Verdict::Accept, 50}}},
      {"repeat dropped", {{5, Verdict::Accept, 0}, {5, Verdict::Drop, 0}, {6, Verdict::Accept, 0}}},
      {"sender restarted", restart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceState state;
    for (const Step& step : c.steps) {
      const Judgement j = judge(state, step.seq);
      EXPECT_EQ(j.verdict, step.verdict) << step.seq;
      if (j.verdict == Verdict::Accept) {
        EXPECT_EQ(j.missing, step.missing) << step.seq;
      }
    }
  }
}

constexpr std::size_t BLOCK_PROBE = 512;

struct ReceiverTest : ::testing::Test {
  ~ReceiverTest() override { release_all(); }

  // A free UDP port on every address, found by binding and letting go.
  std::uint16_t free_port() {
    auto probe = runtime::UdpConn::bind(rt.executor(), {boost::asio::ip::address_v6::any(), 0});
    EXPECT_TRUE(probe.has_value());
    const std::uint16_t port = (*probe)->local_addr()->port;
    (void)rt.block_on((*probe)->close());
    return port;
  }
  void send(const char* ip, std::uint16_t port, std::vector<std::uint8_t> datagram) {
    auto conn = runtime::UdpConn::bind(rt.executor(), {make_address(ip), 0});
    ASSERT_TRUE(conn.has_value());
    (void)rt.block_on((*conn)->send_to(datagram, {make_address(ip), port}));
    (void)rt.block_on((*conn)->close());
  }
  static std::vector<std::uint8_t> pcm_packet(std::uint8_t channel, std::uint16_t seq, float value) {
    std::vector<std::uint8_t> payload;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 300; ++i)
      for (int b = 0; b < 4; ++b) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    std::uint16_t s = seq;
    return codec::assemble_packet(graph::NetCodec::PcmF32, channel, s, payload);
  }
  template <typename F>
  bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  runtime::Runtime rt;
};

TEST_F(ReceiverTest, DatagramsCountFillAndReachTheGraph) {
  const std::uint16_t port = free_port();
  auto receiver = get_or_create(rt, "r-count", port, 2);
  auto consumer = receiver->fanout().register_consumer(48000, false);
  const auto taps = consumer.tap_map;

  send("127.0.0.1", port, {0x00, 0x00, 0x00});             // too short: not counted
  send("127.0.0.1", port, {0x03, 0x00, 0x00, 0x00, 0x00});  // unknown format: not counted
  send("127.0.0.1", port, pcm_packet(5, 0, 0.5f));          // channel above the node's: ignored
  send("127.0.0.1", port, pcm_packet(0, 7, 0.5f));
  // The two families are read by separate sockets: packet 7 must be in before 10 is sent.
  ASSERT_TRUE(eventually([&] { return stats("r-count")->packets == 1; }));
  send("::1", port, pcm_packet(0, 10, 0.5f));  // IPv6 too; two packets missing before it
  ASSERT_TRUE(eventually([&] { return stats("r-count")->packets == 2; }));
  // The counters move before the samples reach the taps.
  const auto queued = [&] {
    std::lock_guard lock(taps->lock);
    const auto tap = taps->taps.find("0");
    return tap == taps->taps.end() ? std::size_t{0} : tap->second.queued();
  };
  EXPECT_TRUE(eventually([&] { return queued() >= 4u * 300u; }));
  EXPECT_EQ(queued(), 4u * 300u);  // packet 7, the fill for 8 and 9, packet 10
  const auto s = *stats("r-count");
  EXPECT_EQ(s.bytes, 2u * 1204u);
  EXPECT_EQ(s.lost, 2u);
  EXPECT_EQ(s.channels, 1u);
  EXPECT_EQ(s.buffer_ms, 60u);  // the consumer's start target, 2880 samples
  EXPECT_EQ(s.refused, 3u);     // too short, unknown format, channel above the node's
  EXPECT_EQ(s.concealed, 2u * 300u);
}

TEST_F(ReceiverTest, SprayedChannelIndicesHoldABoundedNumberOfChannels) {
  NetReceiver receiver(0, ALL_CHANNELS);
  auto consumer = receiver.fanout().register_consumer(48000, false);
  std::vector<float> samples;
  for (int index = 0; index < 256; ++index) {
    const auto packet = pcm_packet(static_cast<std::uint8_t>(index), 0, 0.5f);
    receiver.handle_datagram(packet, samples);
  }
  EXPECT_EQ(receiver.live_channels(), MAX_LIVE_CHANNELS);
  {
    std::lock_guard lock(consumer.tap_map->lock);
    EXPECT_EQ(consumer.tap_map->taps.size(), MAX_LIVE_CHANNELS);
  }
  // A new index takes the place of a quiet channel, never of one still sending (channel 1).
  // A slow run's spray can outlast the quiet time itself, later indices then taking the places of
  // early ones: channel 1 is made live again first.
  std::uint16_t seq = 1;
  const auto holds = [&](const char* key) {
    std::lock_guard lock(consumer.tap_map->lock);
    return consumer.tap_map->taps.contains(key);
  };
  ASSERT_TRUE(eventually([&] {
    receiver.handle_datagram(pcm_packet(1, seq++, 0.5f), samples);
    std::this_thread::sleep_for(5ms);
    return holds("1");
  }));
  ASSERT_TRUE(eventually([&] {
    receiver.handle_datagram(pcm_packet(1, seq, 0.5f), samples);
    receiver.handle_datagram(pcm_packet(200, seq, 0.5f), samples);
    ++seq;
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(consumer.tap_map->lock);
    return consumer.tap_map->taps.contains("200");
  }));
  EXPECT_EQ(receiver.live_channels(), MAX_LIVE_CHANNELS);
  std::lock_guard lock(consumer.tap_map->lock);
  EXPECT_TRUE(consumer.tap_map->taps.contains("1"));
  EXPECT_EQ(consumer.tap_map->taps.size(), MAX_LIVE_CHANNELS);
}

// A sender playing `channels` channels at 48 kHz in 20 ms packets into a receiver that is read
// block by block, as an output does, on a simulated clock. Channel n plays the level 0.5 / (n + 1).
struct SimulatedLink {
  static constexpr std::size_t BLOCK = 1024;
  static constexpr std::size_t PACKET = 960;
  static constexpr std::size_t SECOND = 48000;

  explicit SimulatedLink(std::uint8_t channel_count)
      : consumer(stream_recv::ChannelReceiver::new_with_channels(receiver.fanout().register_consumer(48000, true), 0)),
        channels(channel_count) {}

  static float level(std::uint8_t channel) { return 0.5f / static_cast<float>(channel + 1); }
  static std::vector<std::uint8_t> packet(std::uint8_t channel, std::uint16_t seq, float value) {
    std::vector<std::uint8_t> payload;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < PACKET; ++i)
      for (int b = 0; b < 4; ++b) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    return codec::assemble_packet(graph::NetCodec::PcmF32, channel, seq, payload);
  }
  std::int64_t now_ms() const { return 1'000'000 + static_cast<std::int64_t>(clock / 48); }
  void deliver(const std::vector<std::uint8_t>& datagram) { receiver.handle_datagram(datagram, samples, now_ms()); }

  // Runs up to `until` samples. `each_sample` may send datagrams of its own; `silent` counts the
  // blocks from `check_from` on in which some channel does not play its level.
  template <typename F>
  void run(std::size_t until, F each_sample) {
    std::vector<float> mixed(BLOCK), out(BLOCK);
    for (; clock < until; ++clock) {
      if (clock % PACKET == 0) {
        for (std::uint8_t ch = 0; ch < channels; ++ch) deliver(packet(ch, seq, level(ch)));
        ++seq;
      }
      each_sample();
      if (clock % BLOCK != BLOCK - 1) continue;
      consumer.mix_block(mixed);
      for (std::uint8_t ch = 0; ch < channels; ++ch) {
        consumer.channel(std::to_string(ch), out);
        if (clock >= check_from && std::abs(out[BLOCK / 2] - level(ch)) > 1e-3f) {
          if (silent++ == 0) first_silent = clock;
          break;
        }
      }
    }
  }

  NetReceiver receiver{0, ALL_CHANNELS};
  stream_recv::ChannelReceiver consumer;
  std::uint8_t channels;
  std::vector<float> samples;
  std::size_t clock = 0;
  std::uint16_t seq = 0;
  std::size_t check_from = SECOND / 2;  // once the start depth has been reached
  std::size_t silent = 0, first_silent = 0;
};

TEST(NetReceiverLink, ForeignNumbersOnOneChannelNeverSilenceAnyChannel) {
  // A stranger sends seq 30000 on channel 1 about as often as the sender does, for two seconds,
  // its datagrams jittered against the sender's; each run another jitter.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    SimulatedLink link(2);
    std::minstd_rand random(seed);
    std::size_t next = SimulatedLink::SECOND, sent = 0;
    link.run(6 * SimulatedLink::SECOND, [&] {
      if (link.clock != next || link.clock >= 3 * SimulatedLink::SECOND) return;
      link.deliver(SimulatedLink::packet(1, 30000, 0.9f));
      ++sent;
      next += SimulatedLink::PACKET / 2 + random() % SimulatedLink::PACKET;
    });
    EXPECT_EQ(link.silent, 0u) << "from sample " << link.first_silent;
    const auto s = link.receiver.stats();
    EXPECT_EQ(s.refused, sent);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(link.receiver.channel_starts(), 2u);
  }
}

TEST(NetReceiverLink, AStrangerOnAChannelTheSenderDoesNotUseNeverSilencesTheSender) {
  // The sender plays channel 0 only; a stranger sends on channel 1 for two seconds with numbers
  // far ahead of the sender's, behind them, or in step with them.
  struct Case {
    const char* name;
    std::int32_t offset;  // from the sender's number; none: always 30000
    bool fixed;
  };
  for (const Case c : {Case{"fixed 30000", 0, true}, Case{"behind", -100, false}, Case{"in step", 0, false},
                       Case{"just ahead", 3, false}}) {
    SCOPED_TRACE(c.name);
    SimulatedLink link(1);
    std::minstd_rand random(7);
    std::size_t next = SimulatedLink::SECOND;
    link.run(6 * SimulatedLink::SECOND, [&] {
      if (link.clock != next || link.clock >= 3 * SimulatedLink::SECOND) return;
      const auto seq = c.fixed ? std::uint16_t{30000} : static_cast<std::uint16_t>(link.seq + c.offset);
      link.deliver(SimulatedLink::packet(1, seq, 0.9f));
      next += SimulatedLink::PACKET / 2 + random() % SimulatedLink::PACKET;
    });
    EXPECT_EQ(link.silent, 0u) << "from sample " << link.first_silent;
  }
}

TEST(NetReceiverLink, AChannelTheSenderAddsLaterJoinsWithoutSilencingTheOthers) {
  SimulatedLink link(1);
  link.run(3 * SimulatedLink::SECOND, [&] {
    // From the first second on, channel 1 comes in the same datagram tick as channel 0.
    if (link.clock % SimulatedLink::PACKET != 0 || link.clock < SimulatedLink::SECOND) return;
    link.deliver(SimulatedLink::packet(1, static_cast<std::uint16_t>(link.seq - 1), SimulatedLink::level(1)));
  });
  EXPECT_EQ(link.silent, 0u) << "from sample " << link.first_silent;
  std::vector<float> out(SimulatedLink::BLOCK);
  link.consumer.channel("1", out);
  EXPECT_NEAR(out[SimulatedLink::BLOCK / 2], SimulatedLink::level(1), 1e-3f);
}

TEST(NetReceiverLink, ASenderThatRestartsItsCountersIsHeardAgainAndResetsAreRateBound) {
  SimulatedLink link(2);
  link.run(2 * SimulatedLink::SECOND, [] {});
  EXPECT_EQ(link.silent, 0u);
  // The sender starts again from 0: 24 late packets per channel, the 25th resets it.
  link.seq = 0;
  link.check_from = 3 * SimulatedLink::SECOND + SimulatedLink::SECOND / 2;
  link.run(5 * SimulatedLink::SECOND, [] {});
  EXPECT_EQ(link.silent, 0u) << "from sample " << link.first_silent;
  EXPECT_EQ(link.receiver.channel_starts(), 4u);
  EXPECT_EQ(link.receiver.stats().refused, 2u * 25u);
}

TEST(NetReceiverLink, NumbersThatJumpAtEveryDatagramStartTheChannelAtMostOnceASecond) {
  SimulatedLink link(0);
  std::uint16_t foreign = 1000;
  link.run(3 * SimulatedLink::SECOND, [&] {
    if (link.clock % 48 != 0) return;  // one a millisecond
    foreign = static_cast<std::uint16_t>(foreign + 20000);
    link.deliver(SimulatedLink::packet(0, foreign, 0.9f));
  });
  EXPECT_LE(link.receiver.channel_starts(), 4u);
  EXPECT_GE(link.receiver.stats().refused, 2990u);
}

TEST_F(ReceiverTest, SamePortKeepsTheReceiverAndReleaseFreesThePortAtOnce) {
  const std::uint16_t port = free_port();
  auto first = get_or_create(rt, "r-port", port, 1);
  EXPECT_EQ(get_or_create(rt, "r-port", port, 1), first);
  auto consumer = first->fanout().register_consumer(48000, true);
  EXPECT_TRUE(first->fanout().buffer_depth().has_value());

  // Another port replaces it: the old registry is cleared.
  const std::uint16_t other = free_port();
  auto second = get_or_create(rt, "r-port", other, 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->fanout().buffer_depth(), std::nullopt);

  for (int round = 0; round < 5; ++round) {
    release("r-port");
    auto again = get_or_create(rt, "r-port", other, 1);
    send("127.0.0.1", other, pcm_packet(0, 0, 0.25f));
    ASSERT_TRUE(eventually([&] { return again->stats().packets == 1; })) << "round " << round;
  }
  release("r-missing");
  EXPECT_EQ(stats("r-missing"), std::nullopt);
}

TEST(NetReceiverRegistry, ReleaseWaitsForTheRuntimeOutsideTheRegistryLock) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  (void)get_or_create(rt, "r-busy", 0, 1);
  (void)get_or_create(rt, "r-other", 0, 1);
  // The one worker is held: stopping the receive task has to wait for it.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  std::promise<void> holding;
  (void)rt.spawn([](std::shared_future<void> until, std::promise<void>* started) -> boost::asio::awaitable<void> {
    started->set_value();
    until.wait();
    co_return;
  }(held, &holding));
  holding.get_future().wait();
  std::thread releasing([] { release("r-busy"); });
  // Meanwhile the registry answers.
  auto other = std::async(std::launch::async, [] { return stats("r-other").has_value(); });
  const bool answered = other.wait_for(10s) == std::future_status::ready;
  hold.set_value();
  releasing.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(stats("r-busy"), std::nullopt);
  release_all();
}

}  // namespace
}  // namespace tavrin::audio::netaudio::receiver
