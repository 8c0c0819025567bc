#include "commands/webrtc_figures.h"

#include "audio/webrtc/registry.h"

#include <nlohmann/json.hpp>

namespace tavrin::commands {

nlohmann::ordered_json to_json(const PeerStats& stats) {
  nlohmann::ordered_json out;
  out["pingMs"] = stats.ping_ms;
  out["packets"] = stats.packets;
  out["lost"] = stats.lost;
  return out;
}

std::uint32_t webrtc_buffer_ms(std::string_view node_id) {
  const auto session = audio::webrtc::registry::get(node_id);
  if (!session) return 0;
  // What the receive buffers hold now, not the depth they aim at: the latency a listener hears.
  const auto depth = session->inbound->queued_depth();
  if (!depth) return 0;
  return static_cast<std::uint32_t>(std::uint64_t{*depth} * 1000 / 48000);
}

std::map<std::string, PeerStats> webrtc_peer_stats(std::string_view node_id) {
  std::map<std::string, PeerStats> out;
  for (const auto& [peer, s] : audio::webrtc::registry::peer_stats(node_id))
    out.emplace(peer, PeerStats{s.ping_ms, s.packets, s.lost});
  return out;
}

}  // namespace tavrin::commands
