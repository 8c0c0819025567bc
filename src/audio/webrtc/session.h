#pragma once

// The collaboration state of one "webRtcCollaborator" node: its room, the identity it announces,
// the mix it sends, its peers and the inbound fan-out its graph input plays.
//
// Every field another task reads or writes on its own is a shared cell, so that a handler can
// keep just the cells it needs. The peer table is an asynchronous lock: tasks wait for it, the
// interface's command thread only tries it. No two of the short ordinary locks are ever held
// together.

#include "audio/graph/enumerations.h"
#include "audio/netaudio/codec/channel_decoder.h"
#include "audio/stream_recv/fanout_registry.h"
#include "audio/streams/spsc_ring.h"
#include "audio/webrtc/link.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::audio::webrtc::session {

// A value behind its own short lock, held only to copy or replace it.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // `fn(T&)` under the lock.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using TextCell = std::shared_ptr<Guarded<std::string>>;
using U32Cell = std::shared_ptr<std::atomic<std::uint32_t>>;
using U64Cell = std::shared_ptr<std::atomic<std::uint64_t>>;
using FlagCell = std::shared_ptr<std::atomic<bool>>;
using CodecCell = std::shared_ptr<std::atomic<std::uint8_t>>;  // a NetCodec; above 2 reads as opus
using ProfileCell = std::shared_ptr<Guarded<graph::WebRtcProfile>>;

// One encoded frame with its packet header, shared by every peer it is queued for.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
// A peer's queue holds 200 ms of the densest stream, pcm-f32 in two channels (160 packets a second
// each): a tick of the encode task that comes late on a busy machine brings everything that waited
// at once, and a peer that keeps up must take all of it. A peer that does not loses what is past.
inline constexpr std::size_t PEER_QUEUE_FRAMES = 64;
inline constexpr std::size_t MAX_RETIRED_CONSUMERS = 16;

graph::NetCodec codec_of(std::uint8_t code) noexcept;

// What a peer's link says of itself: when the peer was last heard (any control message or audio
// packet) and the oldest ping it has not answered yet, so that a silent link shows as one.
struct Liveness {
  std::atomic<std::uint64_t> heard_at_ms{0};       // steady clock; 0 before the first word
  std::atomic<std::uint64_t> unanswered_since{0};  // wall clock of the oldest unanswered ping; 0: none
  std::atomic<bool> reported_quiet{false};         // the page was told the peer is not heard
};
using LivenessCell = std::shared_ptr<Liveness>;

// Milliseconds of the steady clock, for Liveness::heard_at_ms.
std::uint64_t steady_ms() noexcept;

// The reception of one remote channel of one peer.
struct PeerChannel {
  explicit PeerChannel(std::shared_ptr<stream_recv::ChannelFeed> f) : feed(std::move(f)) {}

  const std::shared_ptr<stream_recv::ChannelFeed> feed;
  std::mutex decoder_lock;
  netaudio::codec::ChannelDecoder decoder;  // guarded by decoder_lock
  std::uint64_t unheard_counted = 0;        // guarded by decoder_lock: the feed's unheard samples in `lost`
  std::mutex sequence_lock;
  std::optional<std::uint16_t> last_seq;  // guarded by sequence_lock
  std::uint32_t late_count = 0;           // guarded by sequence_lock: late or repeated in a row
};

struct PeerState {
  PeerState(std::string key, std::shared_ptr<Connection> connection);

  const std::string key;
  const std::shared_ptr<Connection> connection;
  Guarded<std::shared_ptr<Channel>> audio_channel;
  Guarded<std::optional<runtime::Sender<Frame>>> send_queue;
  U64Cell send_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<std::shared_ptr<Channel>> ctrl_channel;
  FlagCell muted = std::make_shared<std::atomic<bool>>(false);
  U32Cell ping_ms = std::make_shared<std::atomic<std::uint32_t>>(0);
  LivenessCell liveness = std::make_shared<Liveness>();
  U64Cell packets = std::make_shared<std::atomic<std::uint64_t>>(0);
  U64Cell lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  TextCell name = std::make_shared<Guarded<std::string>>();
  U32Cell channels = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::mutex inbound_lock;
  std::map<std::uint8_t, std::shared_ptr<PeerChannel>> inbound_channels;  // guarded by inbound_lock
  // The id the interface sees; starts as the key, an applied answer may replace it.
  TextCell peer_id;
};

using PeerTable = std::map<std::string, std::shared_ptr<PeerState>, std::less<>>;

class WebRtcSession {
 public:
  WebRtcSession(std::string node_id, std::uint32_t opus_bitrate, graph::OpusApplication opus_application);
  WebRtcSession(const WebRtcSession&) = delete;
  WebRtcSession& operator=(const WebRtcSession&) = delete;

  void set_profile(graph::WebRtcProfile profile);
  // Under the dashboard-input profile pcm-i16 stays in effect and the request is not kept.
  void set_codec(graph::NetCodec codec);
  void set_send_consumers(std::vector<streams::SampleConsumer> consumers, std::uint32_t sample_rate);

  const std::string node_id;
  std::mutex send_consumers_lock;
  std::vector<streams::SampleConsumer> send_consumers;  // guarded by send_consumers_lock
  // The consumers a rebuild replaced, by channel index, oldest first: the encode task drains
  // what the old graph still wrote before it reads the new rings, so that an edit loses no audio.
  std::vector<std::pair<std::size_t, streams::SampleConsumer>> retired_consumers;  // guarded by send_consumers_lock
  std::atomic<std::uint64_t> consumers_generation{0};
  const std::shared_ptr<stream_recv::FanoutRegistry> inbound = stream_recv::FanoutRegistry::webrtc();
  runtime::Mutex<PeerTable> peers;
  TextCell local_name = std::make_shared<Guarded<std::string>>();
  U32Cell channels = std::make_shared<std::atomic<std::uint32_t>>(1);
  CodecCell codec = std::make_shared<std::atomic<std::uint8_t>>(std::uint8_t{2});
  ProfileCell profile = std::make_shared<Guarded<graph::WebRtcProfile>>(graph::WebRtcProfile::Collaborator);
  U32Cell send_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  Guarded<std::string_view> phase{"idle"};  // "idle", "hosting" or "joining"
  Guarded<std::optional<std::string>> room_code;
  std::mutex signaling_task_lock;
  std::optional<runtime::Task<void>> signaling_task;  // guarded by signaling_task_lock
  const std::uint32_t opus_bitrate;
  const graph::OpusApplication opus_application;
  std::atomic<std::uint8_t> requested_codec{2};
  std::atomic<bool> encode_started{false};
};

}  // namespace tavrin::audio::webrtc::session
