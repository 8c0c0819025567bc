#include "audio/webrtc/events.h"

#include "lib/panic_hook.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tavrin::audio::webrtc::events {

namespace {

void emit(std::string_view name, const nlohmann::json& payload) {
  const commands::SharedAppHandle* app = lib::APP_HANDLE.get();
  if (app && *app) (void)(*app)->emit(name, payload);
}

}  // namespace

// The value tree keeps keys in byte order, which is the order these payloads are written in.
void emit_meta(std::string_view node_id, std::string_view peer_id, std::string_view name, std::uint32_t channels) {
  try {
    emit(META_EVENT, nlohmann::json{{"channels", channels}, {"name", name}, {"nodeId", node_id}, {"peerId", peer_id}});
  } catch (...) {  // a text that is not UTF-8 cannot be written: the event is dropped
  }
}

void emit_connected(std::string_view node_id, std::string_view peer_id) {
  try {
    emit(CONNECTED_EVENT, nlohmann::json{{"nodeId", node_id}, {"peerId", peer_id}});
  } catch (...) {
  }
}

void emit_quiet(std::string_view node_id, std::string_view peer_id, std::uint64_t seconds) {
  try {
    const std::string text =
        "audio stream error: peer " + std::string(peer_id) + " not heard for " + std::to_string(seconds) + " s";
    emit(ERROR_EVENT, nlohmann::json{{"error", text}, {"nodeId", node_id}});
  } catch (...) {
  }
}

void emit_disconnected(std::string_view node_id, std::string_view peer_id) {
  try {
    emit(DISCONNECTED_EVENT, nlohmann::json{{"nodeId", node_id}, {"peerId", peer_id}});
  } catch (...) {
  }
}

}  // namespace tavrin::audio::webrtc::events
