#pragma once

// A collaborator session's audio in both directions.
//
// Sending: one encode task per session wakes every 20 ms, drains the rings of the node's mix,
// brings each channel to 48 kHz, cuts it into packets (network audio header, then one encoded
// frame) and offers each packet, one shared buffer, to the bounded queue of every peer that may
// have it. Offering never waits: a full queue loses the packet for that peer only.
//
// Receiving: each message of a peer's "audio" channel is one packet of one remote channel; it
// is sequenced, concealed, decoded and pushed into the session's inbound fan-out under
// "{peer id}:{channel}".

#include "audio/graph/enumerations.h"
#include "audio/netaudio/codec/channel_encoder.h"
#include "audio/resample/multi_resampler.h"
#include "audio/webrtc/session.h"
#include "runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::webrtc::tasks {

inline constexpr auto ENCODE_PERIOD = std::chrono::milliseconds(20);
inline constexpr std::size_t RESAMPLE_CHUNK = 256;

// One send channel: what its ring gave, at the ring's rate, and at 48 kHz, and its encoder.
struct ChannelEnc {
  ChannelEnc(graph::NetCodec codec, std::uint32_t bitrate, int application);

  // A new encoder for another codec; the partial frame of the old one is lost.
  void ensure_format(graph::NetCodec next);
  // At a new input rate the buffered samples are discarded (so are a channel's first ones).
  void ensure_resampler(std::uint32_t input_rate);
  // Whole chunks of `pending` into `resampled`; a partial chunk waits.
  void resample();

  std::vector<float> pending;
  std::vector<float> resampled;
  netaudio::codec::ChannelEncoder encoder;
  std::optional<resample::MultiResampler> resampler;
  int application;
  std::uint32_t rate = 0;
  std::uint32_t bitrate;
  graph::NetCodec codec;
};

struct SendTarget {
  std::string key;
  runtime::Sender<session::Frame> queue;
  session::U64Cell send_drops;
};

// The peers, in table order, that are not muted and whose "audio" channel is open and has a queue.
std::vector<SendTarget> send_to_peers(const session::PeerTable& peers);

// The state of one session's encode task; tick() is one round.
class EncodeTask {
 public:
  EncodeTask(std::shared_ptr<session::WebRtcSession> session, std::uint32_t bitrate, int application);

  boost::asio::awaitable<void> tick();
  // Every ENCODE_PERIOD, the first at once; a late tick moves the ones after it. Never ends.
  static boost::asio::awaitable<void> run(std::shared_ptr<EncodeTask> self);

  const std::vector<ChannelEnc>& encoders() const noexcept { return encoders_; }
  const std::vector<std::uint16_t>& sequences() const noexcept { return sequences_; }

 private:
  const std::shared_ptr<session::WebRtcSession> session_;
  const std::uint32_t bitrate_;
  const int application_;
  std::vector<ChannelEnc> encoders_;
  std::vector<std::uint16_t> sequences_;
  std::optional<std::uint64_t> seen_generation_;
  std::vector<session::Frame> packets_;
  std::vector<SendTarget> targets_;  // the peers of the last tick that could read the table
};

// Starts the session's encode task on the current runtime, detached.
void spawn_encode_task(std::shared_ptr<session::WebRtcSession> session, std::uint32_t bitrate, int application);

// One message of the "audio" channel of the peer under `key`.
boost::asio::awaitable<void> decode_and_write(std::shared_ptr<session::WebRtcSession> session, std::string key,
                                              std::vector<std::uint8_t> message);

// Sequence rules of reception, on the 16-bit wrapping distance from the last accepted packet.
inline constexpr std::uint16_t ACCEPT_WINDOW_END = 32766;
inline constexpr std::uint16_t RESET_GAP = 52;
inline constexpr std::uint32_t LATE_LIMIT = 24;
// A packet more than this many behind the last accepted one (or numbered 0) is the first of a
// restarted stream, not a late one: it is played at once, with no loss counted.
inline constexpr std::uint16_t RESTART_DISTANCE = 8;

}  // namespace tavrin::audio::webrtc::tasks
