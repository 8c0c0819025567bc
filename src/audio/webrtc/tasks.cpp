#include "audio/webrtc/tasks.h"

#include "audio/netaudio/codec/packet.h"
#include "audio/webrtc/channels.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace tavrin::audio::webrtc::tasks {

namespace asio = boost::asio;
using graph::NetCodec;

namespace {

netaudio::codec::ChannelEncoder make_encoder(NetCodec codec, std::uint32_t bitrate, int application) {
  return netaudio::codec::ChannelEncoder(codec, static_cast<std::int32_t>(std::min<std::uint32_t>(bitrate, INT32_MAX)),
                                         application);
}

}  // namespace

ChannelEnc::ChannelEnc(NetCodec c, std::uint32_t b, int a)
    : encoder(make_encoder(c, b, a)), application(a), bitrate(b), codec(c) {}

void ChannelEnc::ensure_format(NetCodec next) {
  if (next == codec) return;
  encoder = make_encoder(next, bitrate, application);
  codec = next;
}

void ChannelEnc::ensure_resampler(std::uint32_t input_rate) {
  if (input_rate == rate) return;
  rate = input_rate;
  pending.clear();
  resampled.clear();
  resampler.reset();
  if (input_rate == netaudio::codec::NET_RATE) return;
  auto made = resample::MultiResampler::create(input_rate, netaudio::codec::NET_RATE, RESAMPLE_CHUNK, 1);
  if (!made) {
    TLOG_WARN("encode resampler init failed", logs::field("error", made.error().display()));
    return;
  }
  resampler.emplace(std::move(*made));
}

void ChannelEnc::resample() {
  if (!resampler) {
    resampled.insert(resampled.end(), pending.begin(), pending.end());
    pending.clear();
    return;
  }
  std::size_t used = 0;
  while (pending.size() - used >= RESAMPLE_CHUNK) {
    const std::span<const float> chunk(pending.data() + used, RESAMPLE_CHUNK);
    used += RESAMPLE_CHUNK;
    if (!resampler->process_chunk(chunk, resampled)) break;  // this round ends; the chunk is gone
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<SendTarget> send_to_peers(const session::PeerTable& peers) {
  std::vector<SendTarget> targets;
  for (const auto& [key, peer] : peers) {
    if (peer->muted->load()) continue;
    const bool open = peer->audio_channel.with(
        [](const std::shared_ptr<Channel>& channel) { return channel && channel->state() == ChannelState::Open; });
    if (!open) continue;
    auto queue = peer->send_queue.get();
    if (!queue) continue;
    targets.push_back(SendTarget{peer->key, std::move(*queue), peer->send_drops});
  }
  return targets;
}

EncodeTask::EncodeTask(std::shared_ptr<session::WebRtcSession> session, std::uint32_t bitrate, int application)
    : session_(std::move(session)), bitrate_(bitrate), application_(application) {}

asio::awaitable<void> EncodeTask::tick() {
  session::WebRtcSession& s = *session_;
  const std::uint32_t input_rate = s.send_rate->load();
  const NetCodec codec = session::codec_of(s.codec->load());
  {
    std::lock_guard lock(s.send_consumers_lock);
    const std::uint64_t generation = s.consumers_generation.load();
    if (seen_generation_ != generation) {
      // A rebuild numbers every channel from 0 again; the encoders and what they hold go on, so
      // that the audio on either side of the edit stays one stream.
      seen_generation_ = generation;
      std::fill(sequences_.begin(), sequences_.end(), std::uint16_t{0});
    }
    const std::size_t n = s.send_consumers.size();
    while (encoders_.size() < n) {
      encoders_.emplace_back(codec, bitrate_, application_);
      sequences_.push_back(0);
    }
    if (encoders_.size() > n) encoders_.erase(encoders_.begin() + static_cast<std::ptrdiff_t>(n), encoders_.end());
    sequences_.resize(n);
    auto drain = [](streams::SampleConsumer& ring, std::vector<float>& pending) {
      const std::size_t had = pending.size();
      pending.resize(had + ring.queued());
      pending.resize(had + ring.pop(std::span<float>(pending).subspan(had)));
    };
    // What the replaced graph wrote up to its end comes before the first samples of its successor.
    for (auto& [index, ring] : s.retired_consumers) {
      if (index < n) drain(ring, encoders_[index].pending);
    }
    std::erase_if(s.retired_consumers, [n](const auto& retired) {
      return retired.first >= n || (!retired.second.producer_alive() && retired.second.queued() == 0);
    });
    for (std::size_t i = 0; i < n; ++i) drain(s.send_consumers[i], encoders_[i].pending);
  }

  // Taken without waiting: while a handshake step holds the table (a joining peer's answer is
  // applied under it), the peers of the last tick go on getting their audio in time.
  if (auto peers = s.peers.try_lock()) targets_ = send_to_peers(**peers);

  for (std::size_t i = 0; i < encoders_.size(); ++i) {
    ChannelEnc& enc = encoders_[i];
    enc.ensure_format(codec);
    enc.ensure_resampler(input_rate);
    enc.resample();
    packets_.clear();
    std::uint16_t& sequence = sequences_[i];
    enc.encoder.push(enc.resampled, [&](std::span<const std::uint8_t> payload) {
      packets_.push_back(std::make_shared<const std::vector<std::uint8_t>>(
          netaudio::codec::assemble_packet(codec, static_cast<std::uint8_t>(i), sequence, payload)));
    });
    enc.resampled.clear();
    for (const session::Frame& packet : packets_) {
      for (SendTarget& target : targets_) {
        if (!target.queue.try_send(packet)) {
          channels::record_send_drop(target.key, target.send_drops, "bounded peer queue is full");
        }
      }
    }
  }
  packets_.clear();
  co_return;
}

asio::awaitable<void> EncodeTask::run(std::shared_ptr<EncodeTask> self) {
  runtime::Interval ticks(ENCODE_PERIOD);
  for (;;) {
    auto due = co_await ticks.tick();
    if (!due) co_return;  // cancelled
    // A late tick does not bring a burst: the next one comes a period after it.
    if (runtime::Clock::now() - *due >= ENCODE_PERIOD / 4) ticks.reset();
    co_await self->tick();
  }
}

void spawn_encode_task(std::shared_ptr<session::WebRtcSession> session, std::uint32_t bitrate, int application) {
  auto task = std::make_shared<EncodeTask>(std::move(session), bitrate, application);
  (void)runtime::spawn(EncodeTask::run(std::move(task)));
}

namespace {

struct Decision {
  enum Kind { Discard, Accept, Reset } kind = Discard;
  std::uint16_t lost = 0;  // accepted: packets to conceal; reset: packets skipped before this one
};

Decision sequence_decision(session::PeerChannel& channel, std::uint16_t seq) {
  std::lock_guard lock(channel.sequence_lock);
  if (!channel.last_seq) {
    channel.last_seq = seq;
    return {Decision::Accept, 0};
  }
  const auto d = static_cast<std::uint16_t>(seq - *channel.last_seq);
  if (d >= 1 && d <= ACCEPT_WINDOW_END) {
    channel.last_seq = seq;
    channel.late_count = 0;
    if (d >= RESET_GAP) return {Decision::Reset, static_cast<std::uint16_t>(d - 1)};
    return {Decision::Accept, static_cast<std::uint16_t>(d - 1)};
  }
  // A sender numbers its channels from 0 again after every rebuild of its graph: a packet far
  // behind anything still playable, or a new 0, starts a new stream in the same feed at once.
  const auto behind = static_cast<std::uint16_t>(*channel.last_seq - seq);
  if (behind > RESTART_DISTANCE || (seq == 0 && behind != 0)) {
    channel.last_seq = seq;
    channel.late_count = 0;
    return {Decision::Accept, 0};
  }
  if (++channel.late_count > LATE_LIMIT) {
    channel.last_seq = seq;
    channel.late_count = 0;
    return {Decision::Reset, 0};
  }
  return {Decision::Discard, 0};
}

std::string feed_key(const session::PeerState& peer, std::uint8_t index) {
  return peer.peer_id->get() + ":" + std::to_string(index);
}

}  // namespace

asio::awaitable<void> decode_and_write(std::shared_ptr<session::WebRtcSession> session, std::string key,
                                       std::vector<std::uint8_t> message) {
  const auto packet = netaudio::codec::parse_packet(message);
  if (!packet) co_return;
  const netaudio::codec::PacketHeader header = packet->header;
  if (header.channel != 0 && session->profile->get() == graph::WebRtcProfile::DashboardInput) co_return;

  std::shared_ptr<session::PeerState> peer;
  {
    auto peers = co_await session->peers.lock();
    if (!peers) co_return;
    auto found = (*peers)->find(key);
    if (found == (*peers)->end()) co_return;
    peer = found->second;
  }
  peer->packets->fetch_add(1);
  channels::heard_from(*peer->liveness, session->node_id, peer->peer_id);

  std::shared_ptr<session::PeerChannel> channel;
  {
    std::lock_guard lock(peer->inbound_lock);
    auto& slot = peer->inbound_channels[header.channel];
    if (!slot)
      slot = std::make_shared<session::PeerChannel>(
          session->inbound->attach_channel(feed_key(*peer, header.channel), header.sequence));
    channel = slot;
  }

  const Decision decision = sequence_decision(*channel, header.sequence);
  // A discarded packet is audio the listener never hears: lost, like the skipped ones before a
  // reset (a muted peer is heard by nobody, and loses nothing).
  if (decision.kind != Decision::Accept && !peer->muted->load()) peer->lost->fetch_add(1u + decision.lost);
  if (decision.kind == Decision::Discard) co_return;
  if (decision.kind == Decision::Reset) {
    {
      std::lock_guard lock(peer->inbound_lock);
      peer->inbound_channels.erase(header.channel);
    }
    session->inbound->drop_channel(feed_key(*peer, header.channel));
    co_return;
  }
  if (peer->muted->load()) co_return;

  std::vector<float> samples;
  std::uint16_t packets = 1;
  {
    std::lock_guard lock(channel->decoder_lock);
    if (decision.lost > 0) {
      peer->lost->fetch_add(decision.lost);
      channel->decoder.conceal_packets(header.format, decision.lost, samples);
      packets = static_cast<std::uint16_t>(decision.lost + 1);
    }
    channel->decoder.decode(header.format, packet->payload, samples);
  }
  stream_recv::broadcast_push(*channel->feed, header.sequence, packets, samples);

  // What the graph's receive buffers threw away (latency given back after a stall, a full ring)
  // was never heard either: lost, in whole packets of this channel.
  const std::size_t frame = samples.size() / packets;
  if (frame == 0) co_return;
  const std::uint64_t unheard = channel->feed->unheard->load(std::memory_order_relaxed);
  std::lock_guard lock(channel->decoder_lock);
  const std::uint64_t whole = (unheard - channel->unheard_counted) / frame;
  if (whole == 0) co_return;
  channel->unheard_counted += whole * frame;
  peer->lost->fetch_add(whole);
}

}  // namespace tavrin::audio::webrtc::tasks
