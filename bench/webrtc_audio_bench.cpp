// A collaborator session's audio cost: one encode tick (20 ms of the mix) for 1, 2 and 8
// channels, each codec, and 1, 4 and 16 peers; and the reception of one packet. Each is driven
// from this thread as one runtime task, so an empty task's round trip is the baseline to
// subtract or divide by.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/netaudio/codec/channel_encoder.h"
#include "audio/netaudio/codec/packet.h"
#include "audio/webrtc/registry.h"
#include "audio/webrtc/tasks.h"
#include "runtime/runtime.h"

namespace {

using namespace tavrin;
using audio::graph::NetCodec;
using audio::webrtc::session::Frame;
using audio::webrtc::session::PeerState;

// An always-open channel that takes nothing: the tick only queues.
class Quiet final : public audio::webrtc::Channel {
 public:
  const std::string& label() const noexcept override { return label_; }
  audio::webrtc::ChannelState state() const noexcept override { return audio::webrtc::ChannelState::Open; }
  // Reports no backlog whatever has been handed to send_binary, so the figure never grows during a
  // run.
  std::size_t buffered_amount() const noexcept override { return 0; }
  // Drops the payload and reports success at once, so a send through this channel does no I/O.
  boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t>) override { co_return true; }
  boost::asio::awaitable<bool> send_text(std::string_view) override { co_return true; }
  boost::asio::awaitable<void> close() override { co_return; }
  // The callbacks are discarded and never run; state() says Open from the start instead.
  void on_open(Step) override {}
  void on_close(Step) override {}
  void on_message(MessageStep) override {}

 private:
  std::string label_ = "audio";
};

// A connection that is Connected from construction and has no transport behind it, so a PeerState
// can be built without a handshake.
class NoConnection final : public audio::webrtc::Connection {
 public:
  audio::webrtc::ConnectionState state() const noexcept override { return audio::webrtc::ConnectionState::Connected; }
  boost::asio::awaitable<void> close() override { co_return; }
  void on_state(StateStep) override {}
  void on_data_channel(ChannelStep) override {}
};

// Both pointers are taken by value, so the coroutine owns them while it waits for the lock. The
// key is still readable in the assignment because the move happens only when the map slot is
// assigned. A peer with the same key would be replaced.
boost::asio::awaitable<void> insert(std::shared_ptr<audio::webrtc::session::WebRtcSession> s,
                                    std::shared_ptr<PeerState> peer) {
  auto peers = co_await s->peers.lock();
  (**peers)[peer->key] = std::move(peer);
}

boost::asio::awaitable<void> nothing() { co_return; }

// A 440 Hz sine at 48 kHz with amplitude 0.3. 960 samples hold 8.8 cycles, so a block played
// repeatedly has a phase jump at every join.
std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000.0));
  return x;
}

void BM_EmptyTask(benchmark::State& state) {
  runtime::Runtime rt;
  for (auto _ : state) (void)rt.block_on(nothing());
}

void BM_EncodeTick(benchmark::State& state) {
  // The arguments are, in order, the channel count, the codec as its enumerator's number, and the
  // peer count.
  const auto channels = static_cast<std::size_t>(state.range(0));
  const auto codec = static_cast<NetCodec>(state.range(1));
  const auto peer_count = static_cast<std::size_t>(state.range(2));
  runtime::Runtime rt;
  // The library may enter this function several times, for each argument set and while it settles
  // the iteration count. A fresh session id each time keeps peers of an earlier entry out of the
  // measurement.
  static int n = 0;
  auto session = audio::webrtc::registry::get_or_create("bench-" + std::to_string(++n), 128000,
                                                        audio::graph::OpusApplication::Audio);
  session->set_codec(codec);
  std::vector<runtime::Receiver<Frame>> queues;
  for (std::size_t p = 0; p < peer_count; ++p) {
    // The keys must differ (peer0, peer1 and so on), or insert would overwrite the earlier peer.
    auto peer = std::make_shared<PeerState>("peer" + std::to_string(p), std::make_shared<NoConnection>());
    peer->audio_channel.set(std::make_shared<Quiet>());
    // The sending end goes to the peer and the receiving end stays here, where the loop empties
    // it.
    auto [tx, rx] = runtime::make_channel<Frame>(audio::webrtc::session::PEER_QUEUE_FRAMES);
    peer->send_queue.set(std::move(tx));
    queues.push_back(std::move(rx));
    (void)rt.block_on(insert(session, std::move(peer)));
  }
  std::vector<audio::streams::SampleProducer> producers;
  std::vector<audio::streams::SampleConsumer> consumers;
  for (std::size_t c = 0; c < channels; ++c) {
    // One ring per channel, of 96000 samples: 100 blocks of 960.
    auto [p, q] = audio::streams::sample_ring(96000);
    producers.push_back(std::move(p));
    consumers.push_back(std::move(q));
  }
  session->set_send_consumers(std::move(consumers), 48000);
  auto task = std::make_shared<audio::webrtc::tasks::EncodeTask>(session, 128000, 2049);
  // 960 samples at 48 kHz are the 20 ms that one tick covers.
  const auto block = tone(960);
  (void)rt.block_on(task->tick());  // the first tick only sets the rate
  std::size_t packets = 0;
  for (auto _ : state) {
    // Refilling is not timed. Each channel gets one new block per tick, so the encoder has fresh
    // input every time.
    state.PauseTiming();
    for (auto& p : producers) p.push(std::span<const float>(block));
    state.ResumeTiming();
    (void)rt.block_on(task->tick());
    // Draining is not timed either. It keeps frames from piling up in the peers' queues from one
    // iteration to the next.
    state.PauseTiming();
    for (auto& q : queues) {
      while (q.try_recv()) ++packets;
    }
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(packets);
  state.SetLabel("per 20 ms tick");
}

void BM_ReceivePacket(benchmark::State& state) {
  const auto codec = static_cast<NetCodec>(state.range(0));
  runtime::Runtime rt;
  // This counter is separate from the one in BM_EncodeTick; the different prefix keeps the two
  // sets of ids apart.
  static int n = 0;
  auto session = audio::webrtc::registry::get_or_create("bench-rx-" + std::to_string(++n), 128000,
                                                        audio::graph::OpusApplication::Audio);
  (void)rt.block_on(insert(session, std::make_shared<PeerState>("peer", std::make_shared<NoConnection>())));
  auto consumer = session->inbound->register_consumer(48000, false);
  audio::netaudio::codec::ChannelEncoder enc(codec, 128000, 2049);
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint16_t seq = 0;
  // One second of tone is encoded before timing starts. Every packet is built with sequence number
  // 0, which the loop overwrites. At least one packet must come out, since the loop divides by
  // their number.
  enc.push(tone(48000), [&](std::span<const std::uint8_t> payload) {
    packets.push_back(audio::netaudio::codec::assemble_packet(codec, 0, seq, payload));
  });
  std::size_t k = 0;
  std::uint16_t next = 0;
  for (auto _ : state) {
    // A copy, because the call below consumes its packet while the stored one is replayed later.
    // The copying is part of the measured time.
    std::vector<std::uint8_t> p = packets[k];
    // The running number goes in high byte first: 258 becomes 1 and 2. Replayed packets thus carry
    // advancing numbers, wrapping from 65535 to 0.
    p[2] = static_cast<std::uint8_t>(next >> 8);
    p[3] = static_cast<std::uint8_t>(next & 0xFF);
    ++next;
    k = (k + 1) % packets.size();
    // Once the consumer's ring is full the push drops and counts: the same work.
    (void)rt.block_on(audio::webrtc::tasks::decode_and_write(session, "peer", std::move(p)));
  }
  state.SetLabel("per packet");
}

}  // namespace

BENCHMARK(BM_EmptyTask);
// The full product gives 27 runs, from {1, 0, 1} to {8, 2, 16}, in the order channels, codec,
// peers.
BENCHMARK(BM_EncodeTick)->ArgsProduct({{1, 2, 8}, {0, 1, 2}, {1, 4, 16}});
BENCHMARK(BM_ReceivePacket)->Arg(0)->Arg(1)->Arg(2);
