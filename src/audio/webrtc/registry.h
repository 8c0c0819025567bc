#pragma once

// The process-wide map from a collaborator node's id to its session, and the operations every
// side (graph builder, commands, signaling, handshakes) reaches a session through.
//
// Lock order: the registry lock, then a session's own locks; the registry lock is held only to
// find or make a session (and, in set_signaling_task, to swap the task). The synchronous readers
// and set_peer_muted only try the peer table and give up when it is busy; the asynchronous ones
// wait for it but never hold it across a network wait.

#include "audio/graph/enumerations.h"
#include "audio/webrtc/session.h"
#include "error/app_error.h"
#include "runtime/task.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::webrtc::registry {

using SharedSession = std::shared_ptr<session::WebRtcSession>;
using SharedPeer = std::shared_ptr<session::PeerState>;

struct WebRtcPeerInfo {
  std::string peer_id;
  bool muted = false;
  std::string name;
  std::vector<std::uint32_t> channels;  // 0 .. n-1, n the low 8 bits of the announced count
  friend bool operator==(const WebRtcPeerInfo&, const WebRtcPeerInfo&) = default;
};

struct WebRtcSessionState {
  std::string phase = "idle";
  std::optional<std::string> room_code;
  std::vector<WebRtcPeerInfo> peers;
  friend bool operator==(const WebRtcSessionState&, const WebRtcSessionState&) = default;
};

// {"peerId","muted","name","channels"} and {"phase","roomCode","peers"}, in that order.
nlohmann::ordered_json to_json(const WebRtcPeerInfo& info);
nlohmann::ordered_json to_json(const WebRtcSessionState& state);

struct PeerStatistics {
  std::uint32_t ping_ms = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  friend bool operator==(const PeerStatistics&, const PeerStatistics&) = default;
};

// An existing session is returned as it is: a later bit rate or application is ignored.
SharedSession get_or_create(const std::string& node_id, std::uint32_t opus_bitrate,
                            graph::OpusApplication opus_application);
SharedSession get(std::string_view node_id);

// phase: "idle", "hosting" or "joining"; the previous room code is replaced.
void mark_room(const std::string& node_id, std::uint32_t opus_bitrate, graph::OpusApplication opus_application,
               graph::WebRtcProfile profile, std::string_view phase, std::optional<std::string> room_code);
// Nothing without a session. The announced count is 1 for dashboard input or for 0, else at
// most 255.
void set_identity(std::string_view node_id, std::string name, std::uint32_t channels, graph::NetCodec codec,
                  graph::WebRtcProfile profile);
// By key or by peer id; nothing when there is no session or peer, or the table is busy.
void set_peer_muted(std::string_view node_id, std::string_view peer, bool muted);
// A task already there is aborted (not waited for). Without a session the task runs on, detached.
void set_signaling_task(std::string_view node_id, runtime::Task<void> task);

// By peer id; empty when there is no session or the table is busy at this instant.
std::map<std::string, PeerStatistics> peer_stats(std::string_view node_id);
std::map<std::string, std::uint32_t> peer_pings(std::string_view node_id);

boost::asio::awaitable<WebRtcSessionState> session_state(std::string node_id);
// Ends the room: the signaling task (waited for), the phase, a bye to every peer, their
// channels and connections, and every inbound feed.
boost::asio::awaitable<void> leave_room(std::string node_id);
// By key, else by peer id; its inbound feeds go with it.
boost::asio::awaitable<SharedPeer> remove_peer(std::string node_id, std::string peer);
// "no session for {}" without a session; otherwise removes the peer and closes its connection.
boost::asio::awaitable<std::expected<void, error::AppError>> disconnect_peer(std::string node_id, std::string peer);

// The pause on each side of closing the control channels after a bye, so the bye gets out.
inline constexpr auto BYE_PAUSE = std::chrono::milliseconds(100);

}  // namespace tavrin::audio::webrtc::registry
