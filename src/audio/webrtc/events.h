#pragma once

// The session events the interface receives, through the process-wide application handle;
// nothing is emitted while it is unset, and a failed delivery is ignored. Peer-supplied texts
// travel only as JSON strings.

#include <cstdint>
#include <string_view>

namespace tavrin::audio::webrtc::events {

inline constexpr std::string_view META_EVENT = "audio://webrtc_meta";
inline constexpr std::string_view DISCONNECTED_EVENT = "audio://webrtc_disconnected";
inline constexpr std::string_view CONNECTED_EVENT = "audio://webrtc_connected";
inline constexpr std::string_view ERROR_EVENT = "audio://webrtc_error";

// {"channels","name","nodeId","peerId"}
void emit_meta(std::string_view node_id, std::string_view peer_id, std::string_view name, std::uint32_t channels);
// {"nodeId","peerId"}
void emit_connected(std::string_view node_id, std::string_view peer_id);
// "audio://webrtc_error" {"error","nodeId"}: the peer has not been heard for `seconds`.
void emit_quiet(std::string_view node_id, std::string_view peer_id, std::uint64_t seconds);
// {"nodeId","peerId"}
void emit_disconnected(std::string_view node_id, std::string_view peer_id);

}  // namespace tavrin::audio::webrtc::events
