#pragma once

// Wiring a peer's channels and connection into its session.
//
// The "ctrl" channel carries a small text protocol, the same at both ends:
//   M{json}   metadata: {"c","format","n","profile","sampleRate","version"}, every 2 s
//   P{ms}     ping with the sender's wall clock (ms since the Unix epoch), after each metadata
//   Q{...}    pong: exactly what followed the P it answers
//   B         bye: the other end leaves
// Each end measures its own round trip with its own clock. Binary and malformed messages are
// ignored without a trace.

#include "audio/graph/enumerations.h"
#include "audio/webrtc/link.h"
#include "audio/webrtc/session.h"
#include "runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::audio::webrtc::channels {

inline constexpr auto CTRL_PERIOD = std::chrono::seconds(2);
// A peer not heard for this long is reported to the page ("audio://webrtc_error") while its
// connection is given the time to recover or to fail.
inline constexpr std::uint64_t QUIET_AFTER_MS = 3000;
// What one peer may cost the host however fast it writes: names past this many characters are
// cut (the interface shows far fewer), "audio://webrtc_meta" goes out at most once per interval
// (a change in between waits for the next metadata, which an honest peer repeats every period),
// and at most this many pings a second are answered.
inline constexpr std::size_t MAX_PEER_NAME_CHARS = 64;
inline constexpr auto META_EVENT_INTERVAL = std::chrono::seconds(1);
inline constexpr std::uint32_t PINGS_ANSWERED_PER_SECOND = 5;

// `name` cut after MAX_PEER_NAME_CHARS code points of its valid UTF-8.
std::string bounded_name(std::string_view name);

// Milliseconds since the Unix epoch, 0 when the clock reads before it.
using WallClock = std::uint64_t (*)();
std::uint64_t system_wall_ms() noexcept;

// The metadata object without its "M", compact and in key order.
std::string ctrl_metadata(const std::string& local_name, std::uint32_t local_channels, graph::WebRtcProfile profile,
                          graph::NetCodec codec);

// Registers the open (starts the sender), close and message handlers and returns at once; the
// sender starts at once when the channel is already open. Bye and close remove the peer and
// report it, only when they were the ones to remove it.
void wire_ctrl_channel(std::string node_id, std::shared_ptr<Channel> channel, session::U32Cell ping_ms,
                       session::LivenessCell liveness, session::TextCell name, session::U32Cell channels,
                       session::TextCell peer_id, session::TextCell local_name, session::U32Cell local_channels,
                       session::ProfileCell profile, session::CodecCell codec, WallClock clock = system_wall_ms);

// The round trip to report: the last one measured, or the age of the oldest ping still without an
// answer when that is longer (a link that stopped answering shows a growing figure).
std::uint32_t reported_ping(std::uint32_t measured, const session::Liveness& liveness, std::uint64_t now_wall_ms);

// The peer was heard now: a peer reported quiet is reported connected again.
void heard_from(session::Liveness& liveness, std::string_view node_id, const session::TextCell& peer_id);

// Sending audio to one peer: frames are dropped, never delayed, and each drop is counted.
inline constexpr std::size_t SCTP_HIGH_WATER = 32768;
inline constexpr auto SEND_LIMIT = std::chrono::milliseconds(250);

// Counts one dropped frame (saturating) and warns at 1, 2, 4, 8, ... drops.
void record_send_drop(std::string_view peer, const session::U64Cell& counter, std::string_view reason);

// Writes the queue's frames to the channel until the queue ends or the channel closes.
boost::asio::awaitable<void> send_worker(std::string key, std::shared_ptr<Channel> channel,
                                         runtime::Receiver<session::Frame> queue, session::U64Cell send_drops);

// The "audio" channel: its open handler starts the session's encode task (once per session) and
// reports the peer connected, its messages are received into the session's inbound fan-out, and
// a send worker serves the new queue of PEER_QUEUE_FRAMES whose sending end is returned.
runtime::Sender<session::Frame> wire_data_channel(std::string key, std::string node_id,
                                                  std::shared_ptr<Channel> channel,
                                                  std::shared_ptr<session::WebRtcSession> session,
                                                  session::TextCell peer_id, session::U64Cell send_drops);

// On failed or closed: removes the entry under `key` if it still holds this connection, drops
// the peer's feeds, logs and reports it; the last three on every such report.
void wire_peer_events(const std::shared_ptr<Connection>& connection, std::string key, std::string node_id,
                      session::TextCell peer_id, std::shared_ptr<session::WebRtcSession> session);

// The answering end's handler for the channels the offering end opens: "audio" and "ctrl" are
// stored in the peer's entry and wired, any other label is ignored.
Connection::ChannelStep guest_channel_handler(std::string key, std::string node_id,
                                              std::shared_ptr<session::WebRtcSession> session,
                                              session::TextCell peer_id);

}  // namespace tavrin::audio::webrtc::channels
