#pragma once

// The two WebRTC figures the interface polls from its command thread. Both only try the
// session's peer table and read atomics: they never wait.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tavrin::commands {

struct PeerStats {
  std::uint32_t ping_ms = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  friend bool operator==(const PeerStats&, const PeerStats&) = default;
};

// {"pingMs","packets","lost"}
nlohmann::ordered_json to_json(const PeerStats& stats);

// The deepest inbound buffer of the node's session in ms at 48 kHz, rounded down; 0 without a
// session or without a consumer.
std::uint32_t webrtc_buffer_ms(std::string_view node_id);

// By peer id; empty without a session or while its peer table is busy.
std::map<std::string, PeerStats> webrtc_peer_stats(std::string_view node_id);

}  // namespace tavrin::commands
