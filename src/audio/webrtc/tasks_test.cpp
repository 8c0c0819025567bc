// A session's audio over in-memory channels: what reception does with each packet of a
// sequence, and what the encode task and the send workers send, drop and count.
#include "audio/webrtc/tasks.h"

#include "audio/netaudio/codec/packet.h"
#include "audio/webrtc/channels.h"
#include "audio/webrtc/registry.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::audio::webrtc {
namespace {

using graph::NetCodec;
using graph::OpusApplication;
using graph::WebRtcProfile;
using session::PeerState;
using session::WebRtcSession;

// Drives both directions by hand, with no periodic encode task running. Reception passes handmade
// packets to decode_and_write() and reads back counters, sequence state and a consumer's queue;
// Sending writes samples into rings, calls tick() itself and inspects the queued frames; Worker
// runs one send worker over a fake channel. Sending tests mostly begin with an empty tick, because
// a new encoder discards whatever it drained before its input rate was set. The registry keeps
// sessions by node, so the counter here gives each fixture a fresh one: "rx-1", then "tx-2".
std::string unique_node(std::string_view base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(++n);
}

// The warnings of one message, rendered.
class WarningsOf final : public logs::Sink {
 public:
  explicit WarningsOf(std::string message) : message_(std::move(message)) {}
  // Records may come from runtime threads while a test reads, hence the lock here and the copy
  // returned by lines().
  void on_record(const logs::Record& record) noexcept override {
    if (record.level != logs::Level::Warn) return;
    const std::string line = logs::render_fields(record.fields);
    // The rendered line begins with the message, followed by its fields, so a prefix test selects
    // one message whatever its fields hold.
    if (!line.starts_with(message_)) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const std::string message_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sinks are registered for the whole process; removing this one at scope end keeps later tests
// from writing into it. The test holds its own reference to read the lines.
struct ScopedSink {
  explicit ScopedSink(std::shared_ptr<logs::Sink> s) : sink(std::move(s)) { logs::add_sink(sink); }
  ~ScopedSink() { logs::remove_sink(sink.get()); }
  std::shared_ptr<logs::Sink> sink;
};

// A pcm-i16 packet of 600 samples of `value`.
std::vector<std::uint8_t> packet(std::uint8_t format, std::uint8_t channel, std::uint16_t seq,
                                 std::size_t payload = 1200) {
  // The header is format, channel and the sequence number with its high byte first: 258 is written
  // as 1, 2.
  std::vector<std::uint8_t> p = {format, channel, static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq & 0xFF)};
  // The default 1200 bytes are 600 samples of two bytes, or 300 of four when the format is 0. A
  // payload of 0 leaves a bare header.
  p.resize(4 + payload, 0x10);
  return p;
}

class Reception : public ::testing::Test {
 protected:
  // Key and peer id differ on purpose: packets are looked up under "key-abc", while feeds are
  // named after the id, as in "abc:0". One test calls this again to start over with a new session,
  // peer and consumer.
  void SetUp() override {
    session_ = registry::get_or_create(unique_node("rx"), 64000, OpusApplication::Audio);
    peer_ = std::make_shared<PeerState>("key-abc", std::make_shared<test::FakeConnection>(rt_));
    peer_->peer_id->set("abc");
    test::insert_peer(rt_, session_, peer_);
    consumer_ = session_->inbound->register_consumer(48000, false);
  }

  // Blocks until the packet is fully handled, so counters and queues can be read right after it.
  void receive(const std::vector<std::uint8_t>& message, std::string key = "key-abc") {
    (void)rt_.block_on(tasks::decode_and_write(session_, std::move(key), message));
  }
  // Samples queued for the consumer on the feed of `key`, none without a feed.
  std::optional<std::size_t> queued(const std::string& key) {
    // An absent feed gives no value, which is different from a feed with 0 samples queued.
    std::lock_guard lock(consumer_.tap_map->lock);
    auto found = consumer_.tap_map->taps.find(key);
    if (found == consumer_.tap_map->taps.end()) return std::nullopt;
    return found->second.queued();
  }
  // Takes the table's lock before the channel's. No value means either that the channel has no
  // state or that it has accepted nothing yet.
  std::optional<std::uint16_t> last_seq(std::uint8_t index) {
    std::lock_guard lock(peer_->inbound_lock);
    auto found = peer_->inbound_channels.find(index);
    if (found == peer_->inbound_channels.end()) return std::nullopt;
    std::lock_guard seq(found->second->sequence_lock);
    return found->second->last_seq;
  }
  bool tracked(std::uint8_t index) {
    std::lock_guard lock(peer_->inbound_lock);
    return peer_->inbound_channels.contains(index);
  }

  runtime::Runtime rt_;
  registry::SharedSession session_;
  std::shared_ptr<PeerState> peer_;
  stream_recv::ConsumerHandle consumer_;
};

TEST_F(Reception, SequenceRulesConcealGapsDropLatePacketsAndReset) {
  // Worked through for {10, 61}: the distance is 51, one below RESET_GAP, so 50 packets are
  // concealed and counted as lost. The feed gets 1 frame for packet 10, 50 concealed and 1 for
  // packet 61, which makes 52.
  struct Case {
    std::vector<std::uint16_t> seqs;
    std::uint64_t lost;
    std::size_t frames_pushed;  // of 600 samples, concealment included
    bool tracked;               // the channel has state after the last packet
  };
  // One packet 100, then 25 or 24 copies of 99, each one behind. The first 24 are discarded as
  // late; the 25th takes the count over LATE_LIMIT and resets the channel, and is itself counted
  // as lost.
  std::vector<std::uint16_t> late25(26, 99), late24(25, 99);
  late25[0] = late24[0] = 100;
  // Lost: concealed packets, discarded ones and those a reset skipped.
  const Case cases[] = {
      {{0, 1, 2}, 0, 3, true},
      {{10, 12}, 1, 3, true},
      {{10, 61}, 50, 52, true},
      {{10, 62}, 52, 1, false},  // a gap of 52 resets instead; the packet itself is lost
      {{65535, 0}, 0, 2, true},
      {{5, 5}, 1, 1, true},
      {late24, 24, 1, true},
      {late25, 25, 1, false},
      // A restarted sender: a new 0, or a number far behind, plays at once in the same feed.
      {{100, 0, 1}, 0, 3, true},
      {{100, 91}, 0, 2, true},
      {{100, 92, 101}, 1, 2, true},  // 8 behind is still a late packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seqs));
    // The counters and the sequence state would otherwise run on from one case into the next.
    SetUp();
    for (std::uint16_t seq : c.seqs) receive(packet(1, 0, seq));
    EXPECT_EQ(peer_->packets->load(), c.seqs.size());
    EXPECT_EQ(peer_->lost->load(), c.lost);
    EXPECT_EQ(tracked(0), c.tracked);
    // A reset drops the feed along with the state, so there is no queue to check in those cases.
    if (c.tracked) {
      // Discarded packets do not move the last accepted number: after the run of 99s it is still
      // 100. The other tracked cases end on the number that was last accepted.
      EXPECT_EQ(last_seq(0), c.seqs.back() == 99 ? 100 : c.seqs.back());
      EXPECT_EQ(queued("abc:0"), c.frames_pushed * 600);
    }
  }
}

TEST_F(Reception, AResetChannelStartsAfreshWithItsNextPacket) {
  receive(packet(1, 0, 10));
  receive(packet(1, 0, 62));
  EXPECT_FALSE(tracked(0));
  // The reset erased the channel's state, so 63 is not compared with 10 or 62: it is taken as a
  // first packet, whatever its number.
  receive(packet(1, 0, 63));
  EXPECT_EQ(last_seq(0), 63);
  EXPECT_EQ(peer_->lost->load(), 52u);  // the 51 skipped and the packet of the reset
  // Only packet 63 is queued; the 600 samples of packet 10 went with the dropped feed.
  EXPECT_EQ(queued("abc:0"), 600u);
}

TEST_F(Reception, PacketsThatChangeNothing) {
  session_->set_profile(WebRtcProfile::DashboardInput);
  // These four return before the packet counter is touched: the first two fail to parse, the third
  // is refused by the profile, and the last finds no entry under its key.
  receive(packet(3, 0, 1));                  // unknown format
  receive({1, 0, 0});                        // shorter than the header
  receive(packet(1, 1, 1));                  // channel 1 of a dashboard-input session
  receive(packet(1, 0, 1), "someone-else");  // no such peer
  EXPECT_EQ(peer_->packets->load(), 0u);
  EXPECT_FALSE(tracked(0) || tracked(1));
  // With no samples decoded the frame size is 0, and decode_and_write() returns before it would
  // divide by it.
  receive(packet(1, 0, 2, 0));  // a bare header is a packet like any other
  EXPECT_EQ(peer_->packets->load(), 1u);
  EXPECT_TRUE(tracked(0));
}

TEST_F(Reception, EveryChannelIndexGetsItsFeedWhateverThePeerAnnounced) {
  peer_->channels->store(2);
  // Format 0 has four-byte samples, so each packet of 1200 bytes queues 300. Indices 2 and 3 lie
  // beyond the two announced channels and still get feeds.
  for (std::uint8_t ch = 0; ch < 4; ++ch) receive(packet(0, ch, 7));
  for (const char* key : {"abc:0", "abc:1", "abc:2", "abc:3"}) EXPECT_EQ(queued(key), 300u) << key;
}

// Audio that reaches the feed but is thrown away before anyone hears it (here: a receive buffer
// that nobody drains overflows) is lost too, counted in whole packets as it is found.
TEST_F(Reception, AudioTheReceiveBufferThrowsAwayIsLost) {
  // The number of whole packets the undrained ring can take; the loop sends ten more than that.
  const std::size_t fit = stream_recv::WEBRTC_POLICY.ring_capacity / 600;
  for (std::uint16_t seq = 0; seq < fit + 10; ++seq) receive(packet(1, 0, seq));
  EXPECT_EQ(queued("abc:0"), fit * 600);
  EXPECT_EQ(peer_->packets->load(), fit + 10);
  // The ten extra packets overflow by 6000 samples, which divided by the frame of 600 gives 10.
  EXPECT_EQ(peer_->lost->load(), 10u);
}

TEST_F(Reception, AMutedPeerIsCountedAndTrackedButNotHeard) {
  receive(packet(1, 0, 1));
  peer_->muted->store(true);
  // Number 2 is missing, but a muted peer's packet returns before concealment, so the gap is
  // neither filled nor counted. The last number still moves to 3.
  receive(packet(1, 0, 3));
  EXPECT_EQ(peer_->packets->load(), 2u);
  EXPECT_EQ(peer_->lost->load(), 0u);
  EXPECT_EQ(last_seq(0), 3);
  EXPECT_EQ(queued("abc:0"), 600u);
  peer_->muted->store(false);
  // One after 3, hence no gap: the mute leaves no loss behind and only this packet's 600 samples
  // are added.
  receive(packet(1, 0, 4));
  EXPECT_EQ(queued("abc:0"), 1200u);
  EXPECT_EQ(peer_->lost->load(), 0u);
}

// Sending.

struct Mix {
  // Holding these keeps the rings' writing ends alive. Clearing them is how a test ends a graph,
  // after which the encode task can let go of its drained rings.
  std::vector<streams::SampleProducer> producers;
};

// Does what a graph rebuild does: it gives the session one new ring per channel. On a second call
// the former rings are retired, not dropped, and the next tick numbers packets from 0 again.
Mix hand_mix(WebRtcSession& s, std::size_t channels, std::uint32_t rate) {
  Mix mix;
  std::vector<streams::SampleConsumer> consumers;
  for (std::size_t i = 0; i < channels; ++i) {
    auto [p, c] = streams::sample_ring(96000);
    mix.producers.push_back(std::move(p));
    consumers.push_back(std::move(c));
  }
  s.set_send_consumers(std::move(consumers), rate);
  return mix;
}

void play(Mix& mix, std::size_t samples) {
  std::vector<float> tone(samples);
  for (std::size_t i = 0; i < samples; ++i)
    tone[i] = 0.25f * static_cast<float>(std::sin(0.06 * static_cast<double>(i)));
  // The same tone goes into every channel. A ring that took fewer samples would upset the packet
  // counts the tests derive from them, so a short push fails here.
  for (auto& p : mix.producers) ASSERT_EQ(p.push(std::span<const float>(tone)), samples);
}

// Just the packet header, decoded; the payload is not compared in these tests.
struct Sent {
  std::uint8_t format;
  std::uint8_t channel;
  std::uint16_t seq;
};

class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = registry::get_or_create(unique_node("tx"), 64000, OpusApplication::Audio);
    // Only constructed, not spawned: a round happens when a test calls tick(), so each one sees
    // exactly the samples played before it.
    encode_ = std::make_shared<tasks::EncodeTask>(session_, 64000, 2049);
  }

  // A peer whose queue is read by nobody, so what the encode task queued stays there.
  struct Held {
    std::shared_ptr<PeerState> peer;
    std::shared_ptr<test::FakeChannel> channel;
    runtime::Receiver<session::Frame> queue;
  };
  // The peer enters the table last, with channel and queue already set. With `open` false the
  // channel stays unopened, and the encode task passes the peer over.
  Held held_peer(std::string key, bool open = true) {
    auto peer = std::make_shared<PeerState>(key, std::make_shared<test::FakeConnection>(rt_));
    auto channel = std::make_shared<test::FakeChannel>(rt_, "audio");
    if (open) channel->open();
    auto [tx, rx] = runtime::make_channel<session::Frame>(session::PEER_QUEUE_FRAMES);
    peer->audio_channel.set(channel);
    peer->send_queue.set(std::move(tx));
    test::insert_peer(rt_, session_, peer);
    return {peer, channel, std::move(rx)};
  }
  // Empties the queue, which also makes room for later frames; a peer that is not drained fills
  // up.
  static std::vector<Sent> drain(runtime::Receiver<session::Frame>& queue) {
    std::vector<Sent> out;
    while (auto frame = queue.try_recv()) {
      const auto& p = **frame;
      out.push_back({p[0], p[1], static_cast<std::uint16_t>(p[2] << 8 | p[3])});
    }
    return out;
  }
  void tick() { (void)rt_.block_on(encode_->tick()); }
  // On the runtime: the wiring starts the channel's send worker there.
  boost::asio::awaitable<runtime::Sender<session::Frame>> wire(std::string key,
                                                               std::shared_ptr<test::FakeChannel> channel,
                                                               std::shared_ptr<PeerState> peer) {
    co_return channels::wire_data_channel(std::move(key), session_->node_id, std::move(channel), session_,
                                          peer->peer_id, peer->send_drops);
  }

  runtime::Runtime rt_;
  registry::SharedSession session_;
  std::shared_ptr<tasks::EncodeTask> encode_;
};

TEST_F(Sending, NoConsumersNoPackets) {
  auto a = held_peer("a");
  tick();
  tick();
  EXPECT_TRUE(drain(a.queue).empty());
}

// In pcm-i16 a packet holds 600 samples, so 1200 per channel make two. Channel 0 is encoded
// completely before channel 1, which gives channels 0, 0, 1, 1 with sequences 0, 1, 0, 1. The lost
// tick used up no numbers.
TEST_F(Sending, AChannelsFirstTickIsLostThenEachChannelCountsItsOwnPackets) {
  auto a = held_peer("a");
  session_->set_codec(NetCodec::PcmI16);
  Mix mix = hand_mix(*session_, 2, 48000);
  play(mix, 1200);
  tick();  // sets the rate: what it drained is gone
  EXPECT_TRUE(drain(a.queue).empty());
  play(mix, 1200);
  tick();
  const auto sent = drain(a.queue);
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].format, 1);
    EXPECT_EQ(sent[i].channel, i / 2);
    EXPECT_EQ(sent[i].seq, i % 2);
  }
}

TEST_F(Sending, ACodecChangeKeepsTheSequenceAndARebuildRestartsIt) {
  auto a = held_peer("a");
  session_->set_codec(NetCodec::PcmF32);
  Mix mix = hand_mix(*session_, 1, 48000);
  tick();
  play(mix, 600);
  tick();
  ASSERT_EQ(drain(a.queue).size(), 2u);  // 0 and 1
  // Only the encoder is replaced; the sequence is kept apart from it and goes on at 2. The same
  // 600 samples are two packets in pcm-f32 but one in pcm-i16.
  session_->set_codec(NetCodec::PcmI16);
  play(mix, 600);
  tick();
  auto sent = drain(a.queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].format, 1);
  EXPECT_EQ(sent[0].seq, 2);

  // The new rings change the consumer generation, which sets the sequence to 0. The rate is
  // unchanged, so this time no samples are discarded.
  mix = hand_mix(*session_, 1, 48000);
  tick();
  play(mix, 600);
  tick();
  sent = drain(a.queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 0);
}

TEST_F(Sending, ARebuildLosesNoAudioOfEitherGraph) {
  auto a = held_peer("a");
  session_->set_codec(NetCodec::PcmI16);
  Mix old_mix = hand_mix(*session_, 1, 48000);
  tick();
  play(old_mix, 900);
  tick();
  ASSERT_EQ(drain(a.queue).size(), 1u);  // 0, and 300 samples wait for the next packet
  play(old_mix, 300);                    // written after the last tick, before the old graph ends
  Mix new_mix = hand_mix(*session_, 1, 48000);
  play(new_mix, 600);
  // A retired ring is let go only when its producer is gone and it is empty. Ending the producer
  // first lets the next tick drain and remove it in one round.
  old_mix.producers.clear();
  tick();
  const auto sent = drain(a.queue);
  // The 300 samples left in the encoder, 300 from the old ring and 600 from the new one make 1200,
  // exactly two packets.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, 0);  // numbered afresh, the old graph's last samples first
  EXPECT_EQ(sent[1].seq, 1);
  {
    std::lock_guard lock(session_->send_consumers_lock);
    EXPECT_TRUE(session_->retired_consumers.empty());
  }
}

TEST_F(Sending, AnOtherRateIsResampledInWholeChunks) {
  Mix mix = hand_mix(*session_, 1, 44100);
  tick();
  play(mix, 300);
  tick();
  ASSERT_EQ(encode_->encoders().size(), 1u);
  // Of 300 samples one chunk of 256 is resampled, and the other 44 wait for the next tick.
  EXPECT_EQ(encode_->encoders()[0].pending.size(), 44u);
  EXPECT_TRUE(encode_->encoders()[0].resampler.has_value());
}

TEST_F(Sending, MutedOrClosedPeersGetNothingAndNoDrop) {
  auto muted = held_peer("muted");
  muted.peer->muted->store(true);
  auto unopened = held_peer("unopened", false);
  session_->set_codec(NetCodec::PcmI16);
  Mix mix = hand_mix(*session_, 1, 48000);
  tick();
  play(mix, 600);
  tick();
  for (auto* h : {&muted, &unopened}) {
    EXPECT_TRUE(drain(h->queue).empty());
    // Such a peer is not among the targets at all, so nothing is offered to its queue and nothing
    // can count as dropped.
    EXPECT_EQ(h->peer->send_drops->load(), 0u);
  }
}

TEST_F(Sending, AFullQueueLosesPacketsForThatPeerOnlyAndWarnsAtPowersOfTwo) {
  auto warnings = std::make_shared<WarningsOf>("dropping live WebRTC audio for slow peer");
  ScopedSink sink(warnings);
  auto slow = held_peer("slow");
  auto fast = held_peer("fast");
  session_->set_codec(NetCodec::PcmF32);
  Mix mix = hand_mix(*session_, 1, 48000);
  tick();
  // At 300 samples a packet this fills both queues exactly. Only the fast one is then drained, so
  // the next five packets find the slow one full.
  play(mix, 300 * session::PEER_QUEUE_FRAMES);
  tick();
  EXPECT_EQ(drain(fast.queue).size(), session::PEER_QUEUE_FRAMES);
  play(mix, 300 * 5);
  tick();
  EXPECT_EQ(drain(fast.queue).size(), 5u);
  EXPECT_EQ(slow.peer->send_drops->load(), 5u);
  EXPECT_EQ(fast.peer->send_drops->load(), 0u);
  const auto lines = warnings->lines();
  // The third and fifth drops are counted without a warning.
  ASSERT_EQ(lines.size(), 3u);  // at 1, 2 and 4
  EXPECT_EQ(lines[2],
            "dropping live WebRTC audio for slow peer peer=\"slow\" dropped=4 reason=\"bounded peer queue is full\"");
}

// A tick that comes late (the runtime busy for 100 ms on a loaded machine) encodes everything that
// waited: 32 packets of pcm-f32 in two channels. A peer that keeps up loses none of them.
TEST_F(Sending, ALateTickOfTheDensestCodecLosesNothingForAPeerThatKeepsUp) {
  auto a = held_peer("a");
  session_->set_codec(NetCodec::PcmF32);
  Mix mix = hand_mix(*session_, 2, 48000);
  tick();
  play(mix, 4800);
  tick();
  // Nothing reads the queue during the tick, so all 32 packets must fit in it at once. A smaller
  // PEER_QUEUE_FRAMES would fail here.
  EXPECT_EQ(drain(a.queue).size(), 32u);
  EXPECT_EQ(a.peer->send_drops->load(), 0u);
}

// A handshake step holds the peer table (the host applying a joining peer's answer, say): the
// peers already there get their audio all the same, and one added meanwhile gets it as soon as
// the table is free.
TEST_F(Sending, APeerTableHeldByAHandshakeDelaysNoPeersAudio) {
  auto a = held_peer("a");
  session_->set_codec(NetCodec::PcmF32);
  Mix mix = hand_mix(*session_, 1, 48000);
  tick();
  play(mix, 300);
  // This round reads the table and stores the peer as a target; the later tick falls back on that
  // list when it cannot take the lock.
  tick();
  ASSERT_EQ(drain(a.queue).size(), 1u);

  std::optional<runtime::MutexGuard<session::PeerTable>> held(session_->peers.blocking_lock());
  play(mix, 300 * 2);
  // Ticks on another thread, so that a tick that did wait for the table would make the check time
  // out instead of hanging the test.
  std::thread ticking([&] { tick(); });
  std::size_t got = 0;
  const bool flowed = testing::wait_until([&] {
    got += drain(a.queue).size();
    return got == 2;
  });
  // Released before the join: a tick blocked on the table could not finish otherwise.
  held.reset();
  ticking.join();
  EXPECT_TRUE(flowed) << got << " of 2 packets while the table was held";

  // Inserting needs the table, so it comes after the release. The new peer gets the one packet of
  // the next tick and none of the earlier ones.
  auto b = held_peer("b");
  play(mix, 300);
  tick();
  EXPECT_EQ(drain(a.queue).size(), 1u);
  EXPECT_EQ(drain(b.queue).size(), 1u);
}

TEST(SendDrops, TheCounterSaturates) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  // One more drop at the maximum leaves the counter there, where a plain increment would wrap to
  // 0.
  channels::record_send_drop("p", counter, "r");
  EXPECT_EQ(counter->load(), std::numeric_limits<std::uint64_t>::max());
}

// The send worker over one channel: a drop reason per situation.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = std::make_shared<test::FakeChannel>(rt_, "audio");
    auto [tx, rx] = runtime::make_channel<session::Frame>(session::PEER_QUEUE_FRAMES);
    // Kept in an optional so that a test can destroy the sender and thereby close the worker's
    // queue.
    queue_.emplace(std::move(tx));
    done_ = std::make_shared<std::atomic<bool>>(false);
    (void)rt_.spawn(run(channels::send_worker("p", channel_, std::move(rx), drops_), done_));
  }
  static boost::asio::awaitable<void> run(boost::asio::awaitable<void> worker,
                                          std::shared_ptr<std::atomic<bool>> done) {
    // The flag is set only after the worker has returned, which is how the tests see it end.
    co_await std::move(worker);
    done->store(true);
  }
  // A frame of a single byte, so that the fake channel's record shows which ones were sent: 'c'
  // appears as "bin:c".
  void offer(std::uint8_t tag) {
    ASSERT_TRUE(queue_->try_send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag})));
  }
  // Waits for the exact count. The worker runs on its own, so a test must see one frame settled
  // before it changes the channel for the next.
  bool dropped(std::uint64_t n) {
    return testing::wait_until([&] { return drops_->load() == n; }, std::chrono::seconds(5));
  }

  runtime::Runtime rt_;
  std::shared_ptr<test::FakeChannel> channel_;
  std::optional<runtime::Sender<session::Frame>> queue_;
  session::U64Cell drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> done_;
};

TEST_F(Worker, EachSituationDropsWithItsReason) {
  auto warnings = std::make_shared<WarningsOf>("dropping live WebRTC audio for slow peer");
  ScopedSink sink(warnings);
  offer('a');  // not open yet
  ASSERT_TRUE(dropped(1));
  channel_->open();
  // The mark itself already refuses: a buffer exactly at it drops 'b', and one byte less lets 'c'
  // through.
  channel_->buffered.store(channels::SCTP_HIGH_WATER);
  offer('b');
  ASSERT_TRUE(dropped(2));
  channel_->buffered.store(channels::SCTP_HIGH_WATER - 1);
  offer('c');
  ASSERT_TRUE(testing::wait_until([&] { return channel_->sent().size() == 1; }));
  // Here the channel is open and has room, but the send itself fails.
  channel_->send_ok.store(false);
  offer('d');
  ASSERT_TRUE(dropped(3));
  channel_->send_ok.store(true);
  // Now the send neither succeeds nor fails; the worker gives up after its time limit and goes on
  // to the next frame.
  channel_->stalled.store(true);
  offer('e');
  ASSERT_TRUE(dropped(4));
  channel_->stalled.store(false);
  offer('f');
  ASSERT_TRUE(testing::wait_until([&] { return channel_->sent().size() == 2; }));
  EXPECT_EQ(channel_->sent(), (std::vector<std::string>{"bin:c", "bin:f"}));
  EXPECT_FALSE(done_->load());
  const auto lines = warnings->lines();
  // The failed send was the third drop, which logs nothing, so its reason is not checked below.
  ASSERT_EQ(lines.size(), 3u);  // drops 1, 2 and 4
  EXPECT_NE(lines[0].find("reason=\"data channel is not open\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("reason=\"SCTP buffer reached the high-water mark\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("reason=\"data-channel send timed out\""), std::string::npos) << lines[2];

  // Unlike a channel that is not open yet, a closed one ends the worker, and the frame offered to
  // it is not counted as dropped.
  channel_->closed_now();
  offer('g');
  ASSERT_TRUE(testing::wait_until([&] { return done_->load(); }));
  EXPECT_EQ(drops_->load(), 4u);
}

TEST_F(Worker, ItEndsWithItsQueue) {
  queue_.reset();
  EXPECT_TRUE(testing::wait_until([&] { return done_->load(); }));
}

// Two peers behind real workers: one whose channel stays full never holds back the other.
TEST_F(Sending, OneSlowPeerNeverDelaysAnother) {
  auto slow_channel = std::make_shared<test::FakeChannel>(rt_, "audio");
  auto fast_channel = std::make_shared<test::FakeChannel>(rt_, "audio");
  // Never lowered, so this worker drops every frame it takes while its queue keeps moving.
  slow_channel->buffered.store(channels::SCTP_HIGH_WATER);
  session_->encode_started.store(true);  // this test ticks the encoder itself
  session::U64Cell slow_drops;
  for (auto [key, channel] : {std::pair{"slow", slow_channel}, std::pair{"fast", fast_channel}}) {
    auto peer = std::make_shared<PeerState>(key, std::make_shared<test::FakeConnection>(rt_));
    // Shares the peer's counter, since the peer itself goes out of scope with the loop body.
    if (channel == slow_channel) slow_drops = peer->send_drops;
    peer->audio_channel.set(channel);
    channel->open();
    peer->send_queue.set(*rt_.block_on(wire(key, channel, peer)));
    test::insert_peer(rt_, session_, peer);
  }
  session_->set_codec(NetCodec::PcmF32);
  Mix mix = hand_mix(*session_, 1, 48000);
  tick();
  for (int round = 0; round < 5; ++round) {
    play(mix, 300 * 4);
    tick();
    const std::size_t expected = static_cast<std::size_t>(round + 1) * 4;
    // Waiting in every round, rather than once at the end, shows that the fast peer gets its four
    // packets before the next ones are made.
    ASSERT_TRUE(testing::wait_until([&] { return fast_channel->sent().size() == expected; }, std::chrono::seconds(2)))
        << round;
  }
  EXPECT_TRUE(slow_channel->sent().empty());
  // Five rounds of 1200 samples at 300 a packet make 20, all of them dropped for the slow peer.
  EXPECT_TRUE(testing::wait_until([&] { return slow_drops->load() == 20; }));
}

}  // namespace
}  // namespace tavrin::audio::webrtc
