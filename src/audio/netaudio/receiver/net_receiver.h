#pragma once

// LAN receiver: the UDP port of one "netReceiver" node. Every channel of the datagrams that
// arrive there is decoded with its own decoder, lost packets are filled in, and the samples go
// into the receiver's own fan-out registry, from which the node's graph inputs play them.
//
// The input is unauthenticated by design (the node names no sender); what a stranger can make
// it do is bounded: channel indices at or above the node's channel count are ignored, and no
// more than MAX_LIVE_CHANNELS channels are held at once.
//
// Receivers live in a process-wide registry by node id, so a rebuilt graph finds the same
// receiver and socket, until released or replaced by another port.

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/netaudio/codec/channel_decoder.h"
#include "audio/stream_recv/fanout_registry.h"
#include "runtime/packet_conn.h"
#include "runtime/runtime.h"

namespace tavrin::audio::netaudio::receiver {

inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 2048;
// Packets filled in at once at most (one second of Opus); a larger jump resets the channel.
inline constexpr std::uint16_t MAX_FILLED_GAP = 50;
// Late or repeated packets in a row after which the channel starts again.
inline constexpr std::uint32_t LATE_RESET_COUNT = 25;
// Every channel index a packet can name: the limit of a receiver made without a node's count.
inline constexpr std::uint32_t ALL_CHANNELS = 256;
// Channels held at once, whatever the limit: each costs a ring per consumer. A new index past
// this takes the place of a channel quiet for CHANNEL_QUIET_MS, or is ignored.
inline constexpr std::size_t MAX_LIVE_CHANNELS = 64;
inline constexpr std::int64_t CHANNEL_QUIET_MS = 1000;
// A channel starts again at most once in this time: each start costs a ring, a resampler and a
// pre-fill per consumer. A packet that would reset it sooner is refused.
inline constexpr std::int64_t RESET_HOLD_MS = 1000;
// A sibling that had a packet accepted this recently is still on the sender's count: numbers far
// from its count do not reset another channel (they are not the sender's).
inline constexpr std::int64_t SIBLING_HEARD_MS = 250;

struct NetReceiverStats {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint32_t channels = 0;   // highest channel index seen + 1
  std::uint32_t buffer_ms = 0;  // the consumers' largest target depth
  std::uint64_t refused = 0;    // datagrams not played: malformed, foreign, late, repeated, over a limit
  std::uint64_t concealed = 0;  // samples filled in for lost or undecodable packets
  friend bool operator==(const NetReceiverStats&, const NetReceiverStats&) = default;
};

// What one packet means for its channel, judged by its sequence number against the last one
// accepted. Pure: the caller holds the channel's sequence lock.
enum class Verdict : std::uint8_t { Accept, Drop, Reset };
struct Judgement {
  Verdict verdict;
  std::uint16_t missing = 0;  // packets to fill in before this one (Accept only)
};
struct SequenceState {
  std::optional<std::uint16_t> last_seq;
  std::uint32_t late_count = 0;
};
Judgement judge(SequenceState& state, std::uint16_t seq) noexcept;

struct ChannelState {
  std::shared_ptr<stream_recv::ChannelFeed> feed;
  // Added to the channel's own numbers before they reach the fan-out registry, which lines the
  // receiver's channels up by them: a channel that starts far from its siblings' numbers (a
  // restarted sender, a stranger) is put on their count instead of being aligned against it.
  std::uint16_t seq_offset = 0;
  std::mutex decoder_lock;
  codec::ChannelDecoder decoder;  // guarded by decoder_lock
  std::mutex sequence_lock;
  SequenceState sequence;  // guarded by sequence_lock
  std::atomic<std::int64_t> last_packet_ms{0};  // steady clock
  std::atomic<std::int64_t> last_accepted_ms{NEVER_MS};

  static constexpr std::int64_t NEVER_MS = INT64_MIN / 2;
};

class NetReceiver {
 public:
  NetReceiver(std::uint16_t port, std::uint32_t channel_limit)
      : fanout_(stream_recv::FanoutRegistry::network()), port_(port), channel_limit_(channel_limit) {
    last_reset_ms_.fill(ChannelState::NEVER_MS);
  }

  stream_recv::FanoutRegistry& fanout() noexcept { return *fanout_; }
  std::uint16_t port() const noexcept { return port_; }
  // Channel indices from this one up are ignored.
  void set_channel_limit(std::uint32_t limit) noexcept { channel_limit_.store(limit); }
  NetReceiverStats stats();

  // The channel's state, made on first use: a feed attached with the asking packet's sequence
  // number, so the registry lines it up with the other channels. None when MAX_LIVE_CHANNELS
  // are held and none of them is quiet.
  std::shared_ptr<ChannelState> channel(std::uint8_t index, std::uint16_t seq, std::int64_t now_ms);
  std::size_t live_channels();
  // Channel states made so far (first packets and starts after a reset).
  std::uint64_t channel_starts() const noexcept { return channel_starts_.load(); }
  void drop_channel(std::uint8_t index);

  // Cancels the receive task and, called from a plain thread, closes the socket before it
  // returns, so the port can be bound again at once; then forgets every feed and consumer.
  void stop();

  // The receive task: one datagram at a time until cancelled or the socket is closed.
  static boost::asio::awaitable<void> recv_loop(std::shared_ptr<NetReceiver> self,
                                                std::shared_ptr<runtime::PacketConn> socket);
  // One datagram as the receive task hands it: judged, decoded into `samples` (the task's own
  // buffer, reused) and pushed to the consumers. Allocates only when a channel is first seen and
  // when `samples` must grow.
  // `now_ms` is the steady clock's time (the first form reads it).
  void handle_datagram(std::span<const std::uint8_t> datagram, std::vector<float>& samples);
  void handle_datagram(std::span<const std::uint8_t> datagram, std::vector<float>& samples, std::int64_t now_ms);

 private:
  friend std::shared_ptr<NetReceiver> get_or_create(runtime::Runtime&, std::string, std::uint16_t,
                                                    std::optional<std::uint32_t>);

  std::shared_ptr<stream_recv::FanoutRegistry> fanout_;
  const std::uint16_t port_;
  std::atomic<std::uint32_t> channel_limit_;
  std::mutex channels_lock_;
  // Whether the packet `seq` that would reset channel `index` may: not within RESET_HOLD_MS of
  // its last reset, and not while a sibling heard lately counts far from it.
  bool may_reset(std::uint8_t index, std::uint16_t seq, std::int64_t now_ms);

  std::map<std::uint8_t, std::shared_ptr<ChannelState>> channels_;  // guarded by channels_lock_
  std::array<std::int64_t, ALL_CHANNELS> last_reset_ms_;            // guarded by channels_lock_
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> concealed_{0};
  std::atomic<std::uint64_t> channel_starts_{0};
  std::mutex task_lock_;
  std::optional<runtime::Task<void>> task_;         // guarded by task_lock_
  std::shared_ptr<runtime::PacketConn> socket_;     // guarded by task_lock_
  runtime::Runtime* runtime_ = nullptr;
};

// The node's receiver on `port`: the registered one when its port is the same (its channel
// limit set to `channels` when given), else a new one replacing it (limit `channels`, or
// ALL_CHANNELS when none is given, as for a listen command), bound to every local address (IPv6
// and IPv4) on the port and started on `rt`. A port that cannot be bound is logged ("net
// receiver bind failed") and the receiver stays registered, receiving nothing.
std::shared_ptr<NetReceiver> get_or_create(runtime::Runtime& rt, std::string node_id, std::uint16_t port,
                                           std::optional<std::uint32_t> channels);
// Stops and forgets the node's receiver; nothing when there is none.
void release(std::string_view node_id);
void release_all();
std::optional<NetReceiverStats> stats(std::string_view node_id);

}  // namespace tavrin::audio::netaudio::receiver
