/*
 * Receives audio packets over UDP and passes the decoded samples of each channel to a fanout for
 * its consumers. A registry keeps one receiver per node id; get_or_create binds the port and
 * starts recv_loop, which gives each datagram to handle_datagram. There it is parsed, matched to
 * its channel, judged by sequence number and, if accepted, decoded and pushed along with fill for
 * the packets lost before it. A channel's sequence_lock may be taken under channels_lock_, never
 * the other way round, and receivers are stopped outside the registry lock.
 */
#include "audio/netaudio/receiver/net_receiver.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "audio/netaudio/codec/packet.h"
#include "logs/log.h"
#include "runtime/udp_conn.h"

namespace tavrin::audio::netaudio::receiver {

namespace {

struct Registry {
  std::mutex lock;
  // The transparent comparator lets a string_view find an entry without building a string.
  std::map<std::string, std::shared_ptr<NetReceiver>, std::less<>> receivers;  // guarded by lock
};

Registry& registry() {
  static Registry r;
  return r;
}

// The byte is promoted to int, so channel 7 gives the text "7".
std::string key_of(std::uint8_t index) { return std::to_string(index); }

// A steady clock, because the hold and quiet times are differences that a change of wall time must
// not disturb.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both families where the host has IPv6 (a dual-stack socket), IPv4 alone otherwise.
runtime::ConnResult<std::shared_ptr<runtime::UdpConn>> bind_port(runtime::Runtime& rt, std::uint16_t port) {
  auto dual = runtime::UdpConn::bind(rt.executor(), {boost::asio::ip::address_v6::any(), port});
  // A port in use says nothing about IPv6 support, so that error is returned without trying IPv4.
  if (dual || dual.error().io_error().kind == runtime::IoErrorKind::AddrInUse) return dual;
  return runtime::UdpConn::bind(rt.executor(), {boost::asio::ip::address_v4::any(), port});
}

}  // namespace

// Sorts a packet by its distance d from the last accepted number, modulo 65536, so 0 after 65535
// gives 1. After 10, number 13 gives d = 3 and is accepted with two missing, provided
// MAX_FILLED_GAP is at least 2; number 9 gives 65535 and is late. A reset verdict leaves the state
// unchanged.
Judgement judge(SequenceState& state, std::uint16_t seq) noexcept {
  if (!state.last_seq) {
    state.last_seq = seq;
    return {Verdict::Accept, 0};
  }
  const auto d = static_cast<std::uint16_t>(seq - *state.last_seq);
  if (d >= 1 && d <= MAX_FILLED_GAP + 1) {
    state.last_seq = seq;
    state.late_count = 0;
    return {Verdict::Accept, static_cast<std::uint16_t>(d - 1)};
  }
  // A forward jump too wide to fill. What remains below is a duplicate (0) or a late packet (32767
  // and up).
  if (d >= MAX_FILLED_GAP + 2 && d <= 32766) return {Verdict::Reset};
  // The LATE_RESET_COUNT-th late packet since the last accepted one asks for a reset. The count
  // then stays, so if that is refused the next late packet asks again.
  if (state.late_count + 1 < LATE_RESET_COUNT) {
    ++state.late_count;
    return {Verdict::Drop};
  }
  return {Verdict::Reset};
}

NetReceiverStats NetReceiver::stats() {
  NetReceiverStats s{bytes_.load(), packets_.load(), lost_.load(), 0, 0, refused_.load(), concealed_.load()};
  {
    std::lock_guard lock(channels_lock_);
    // The highest live index plus one, not the map's size: channels 0 and 5 alone report 6.
    if (!channels_.empty()) s.channels = std::uint32_t{channels_.rbegin()->first} + 1;
  }
  if (const auto depth = fanout_->buffer_depth())
    s.buffer_ms = static_cast<std::uint32_t>(std::uint64_t{*depth} * 1000 / codec::NET_RATE);
  return s;
}

// Returns null when the table is full and no channel has been quiet long enough to give up its
// place.
std::shared_ptr<ChannelState> NetReceiver::channel(std::uint8_t index, std::uint16_t seq, std::int64_t now) {
  std::lock_guard lock(channels_lock_);
  if (const auto it = channels_.find(index); it != channels_.end()) return it->second;
  if (channels_.size() >= MAX_LIVE_CHANNELS) {
    auto quietest = channels_.end();
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if (quietest == channels_.end() || it->second->last_packet_ms < quietest->second->last_packet_ms) quietest = it;
    }
    if (now - quietest->second->last_packet_ms.load() < CHANNEL_QUIET_MS) return nullptr;
    fanout_->drop_channel(key_of(quietest->first));
    channels_.erase(quietest);
  }
  auto state = std::make_shared<ChannelState>();
  // The sibling heard last sets the count. A first number within a filled gap of its next one
  // belongs to the same stream and is aligned by it; any other starts as that next packet.
  const ChannelState* sibling = nullptr;
  std::optional<std::uint16_t> sibling_last;
  for (const auto& [i, other] : channels_) {
    if (sibling != nullptr && other->last_accepted_ms.load() < sibling->last_accepted_ms.load()) continue;
    std::lock_guard sequence(other->sequence_lock);
    if (!other->sequence.last_seq) continue;
    sibling = other.get();
    sibling_last = other->sequence.last_seq;
  }
  if (sibling != nullptr) {
    // If the sibling's last number is 500 with offset 0 and this channel starts at 9000, the
    // offset becomes 57037, and 9000 + 57037 wraps to 501, the sibling's next number.
    const auto next = static_cast<std::uint16_t>(*sibling_last + 1);
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - next));
    state->seq_offset = std::abs(d) <= MAX_FILLED_GAP + 1
                            ? sibling->seq_offset
                            : static_cast<std::uint16_t>(next + sibling->seq_offset - seq);
  }
  // The feed must start at the same shifted number that handle_datagram pushes, so the offset is
  // settled first.
  state->feed = fanout_->attach_channel(key_of(index), static_cast<std::uint16_t>(seq + state->seq_offset));
  state->last_packet_ms = now;
  channels_.emplace(index, state);
  ++channel_starts_;
  return state;
}

std::size_t NetReceiver::live_channels() {
  std::lock_guard lock(channels_lock_);
  return channels_.size();
}

// Grants a reset if the channel had none within RESET_HOLD_MS and the number fits a recently heard
// sibling, or no sibling was heard. This keeps a stray packet from cutting off a running stream.
bool NetReceiver::may_reset(std::uint8_t index, std::uint16_t seq, std::int64_t now) {
  std::lock_guard lock(channels_lock_);
  if (now - last_reset_ms_[index] < RESET_HOLD_MS) return false;
  bool heard = false, near = false;
  for (const auto& [i, other] : channels_) {
    if (i == index || now - other->last_accepted_ms.load() >= SIBLING_HEARD_MS) continue;
    std::optional<std::uint16_t> last;
    {
      std::lock_guard sequence(other->sequence_lock);
      last = other->sequence.last_seq;
    }
    if (!last) continue;
    heard = true;
    // One sender numbers all its channels alike.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last - 1));
    near = near || std::abs(d) <= MAX_FILLED_GAP + 1;
  }
  if (heard && !near) return false;
  // Recorded only when granted, so refusals do not lengthen the hold.
  last_reset_ms_[index] = now;
  return true;
}

void NetReceiver::drop_channel(std::uint8_t index) {
  {
    std::lock_guard lock(channels_lock_);
    // The next packet on this index gets a new state with its own decoder and sequence. A caller
    // still holding the old state keeps it alive.
    channels_.erase(index);
  }
  fanout_->drop_channel(key_of(index));
}

void NetReceiver::stop() {
  std::optional<runtime::Task<void>> task;
  std::shared_ptr<runtime::PacketConn> socket;
  {
    std::lock_guard lock(task_lock_);
    // Moved out under the lock and ended outside it, so a second call finds no task to abort.
    task = std::move(task_);
    task_.reset();
    socket = std::move(socket_);
  }
  if (task) task->abort();
  // On a plain thread, wait for the socket to be closed: a new receiver may bind the port next.
  if (socket && runtime_ && runtime::Runtime::current() == nullptr) {
    if (task) (void)std::move(*task).blocking_join();
    (void)runtime_->block_on(socket->close());
  }
  fanout_->clear();
}

// `self` keeps the receiver alive while the loop runs, so dropping the outside references does not
// end it; stop() does.
boost::asio::awaitable<void> NetReceiver::recv_loop(std::shared_ptr<NetReceiver> self,
                                                    std::shared_ptr<runtime::PacketConn> socket) {
  std::array<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer{};
  std::vector<float> samples;
  for (;;) {
    auto got = co_await socket->recv_from(buffer);
    if (!got) {
      const auto kind = got.error().io_error().kind;
      if (kind == runtime::IoErrorKind::ConnectionAborted || kind == runtime::IoErrorKind::Interrupted) co_return;
      // Other errors concern one receive, and the loop goes on.
      continue;
    }
    // Finished before the next receive overwrites the buffer, which the parsed payload points
    // into.
    self->handle_datagram(std::span<const std::uint8_t>(buffer).first(got->first), samples);
  }
}

void NetReceiver::handle_datagram(std::span<const std::uint8_t> datagram, std::vector<float>& samples) {
  handle_datagram(datagram, samples, now_ms());
}

void NetReceiver::handle_datagram(std::span<const std::uint8_t> datagram, std::vector<float>& samples,
                                  std::int64_t now) {
  const auto packet = codec::parse_packet(datagram);
  // Indices start at 0, so a limit of 2 admits channels 0 and 1.
  if (!packet || packet->header.channel >= channel_limit_.load(std::memory_order_relaxed)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bytes_.fetch_add(datagram.size(), std::memory_order_relaxed);
  packets_.fetch_add(1, std::memory_order_relaxed);

  const std::uint16_t seq = packet->header.sequence;
  const auto state = channel(packet->header.channel, seq, now);
  if (!state) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  state->last_packet_ms.store(now, std::memory_order_relaxed);
  Judgement judgement;
  {
    std::lock_guard lock(state->sequence_lock);
    judgement = judge(state->sequence, seq);
  }
  if (judgement.verdict != Verdict::Accept) {
    // A reset discards its packet too; one that may not happen leaves the channel as it was.
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (judgement.verdict == Verdict::Reset && may_reset(packet->header.channel, seq, now))
      drop_channel(packet->header.channel);
    return;
  }
  state->last_accepted_ms.store(now, std::memory_order_relaxed);
  samples.clear();
  std::size_t filled = 0;
  {
    std::lock_guard lock(state->decoder_lock);
    // Fill comes before the packet's own samples, which keeps them in stream order and takes the
    // Opus decoder through the gap first.
    if (judgement.missing > 0) {
      lost_.fetch_add(judgement.missing, std::memory_order_relaxed);
      state->decoder.conceal_packets(packet->header.format, judgement.missing, samples);
      filled = samples.size();
    }
    filled += state->decoder.decode(packet->header.format, packet->payload, samples);
  }
  if (filled > 0) concealed_.fetch_add(filled, std::memory_order_relaxed);
  // The number is that of the last packet covered and the count includes the lost ones: 13 after
  // 10 is pushed as three packets ending at 13, plus the offset.
  if (!samples.empty())
    stream_recv::broadcast_push(*state->feed, static_cast<std::uint16_t>(seq + state->seq_offset),
                                static_cast<std::uint16_t>(judgement.missing + 1), samples);
}

std::shared_ptr<NetReceiver> get_or_create(runtime::Runtime& rt, std::string node_id, std::uint16_t port,
                                           std::optional<std::uint32_t> channels) {
  Registry& r = registry();
  // A replaced receiver is stopped once the lock is let go: stopping waits for the runtime.
  std::shared_ptr<NetReceiver> replaced;
  // Held through the bind and the insertion, so two callers cannot both create a receiver for one
  // node.
  std::unique_lock lock(r.lock);
  if (const auto it = r.receivers.find(node_id); it != r.receivers.end()) {
    if (it->second->port() == port) {
      // Without `channels` the present limit stays; a new receiver then starts with ALL_CHANNELS.
      if (channels) it->second->set_channel_limit(*channels);
      return it->second;
    }
    replaced = std::move(it->second);
    r.receivers.erase(it);
  }
  auto receiver = std::make_shared<NetReceiver>(port, channels.value_or(ALL_CHANNELS));
  receiver->runtime_ = &rt;
  auto socket = bind_port(rt, port);
  if (!socket) {
    TLOG_WARN("net receiver bind failed", logs::field("port", port), logs::field("error", socket.error().display()));
  } else {
    TLOG_INFO("net receiver listening", logs::field("port", port));
    std::lock_guard task(receiver->task_lock_);
    // Copied before the socket is moved into the loop, because stop() needs it to close the port.
    receiver->socket_ = *socket;
    receiver->task_.emplace(rt.spawn(NetReceiver::recv_loop(receiver, std::move(*socket))));
  }
  r.receivers.emplace(std::move(node_id), receiver);
  lock.unlock();
  if (replaced) replaced->stop();
  return receiver;
}

void release(std::string_view node_id) {
  std::shared_ptr<NetReceiver> released;
  {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.receivers.find(node_id);
    if (it == r.receivers.end()) return;
    // Taken out under the lock and stopped after it, as stopping may block.
    released = std::move(it->second);
    r.receivers.erase(it);
  }
  released->stop();
}

void release_all() {
  std::map<std::string, std::shared_ptr<NetReceiver>, std::less<>> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    // The swap empties the registry at once, so the receivers can be stopped without its lock.
    taken.swap(r.receivers);
  }
  for (auto& [id, receiver] : taken) receiver->stop();
}

std::optional<NetReceiverStats> stats(std::string_view node_id) {
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  const auto it = r.receivers.find(node_id);
  if (it == r.receivers.end()) return std::nullopt;
  return it->second->stats();
}

}  // namespace tavrin::audio::netaudio::receiver
