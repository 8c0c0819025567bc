#pragma once

// Targets that records carry whatever file writes them: the interface's log view and filter
// directives name these. Records elsewhere take the target derived from their file's path.
//
//   TLOG_WARN_AT(logs::targets::AUDIO_EFFECTS, "plugin failed to load", logs::field("node_id", id));

#include <string_view>

namespace tavrin::logs::targets {

inline constexpr std::string_view AUDIO_ENGINE = "audio::engine";
inline constexpr std::string_view AUDIO_PIPELINE = "audio::pipeline";
inline constexpr std::string_view AUDIO_EFFECTS = "audio::effects";
inline constexpr std::string_view AUDIO_SIGNALING = "audio::signaling";
inline constexpr std::string_view AUDIO_WEBRTC_HANDSHAKE = "audio::webrtc::handshake";
inline constexpr std::string_view COMMANDS = "commands";
inline constexpr std::string_view ICE_AGENT = "ice::agent";
inline constexpr std::string_view ICE_AGENT_INTERNAL = "ice::agent::agent_internal";
inline constexpr std::string_view ICE_MDNS = "ice::mdns";
inline constexpr std::string_view TURN_CLIENT = "turn::client";
inline constexpr std::string_view TURN_CLIENT_RELAY_CONN = "turn::client::relay_conn";

}  // namespace tavrin::logs::targets
