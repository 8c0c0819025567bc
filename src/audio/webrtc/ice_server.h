#pragma once

// An ICE server as the web service hands it out (RFC 8489 STUN, RFC 8656 TURN URLs) and a
// checked list of them with its refresh and expiry times.

#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin::audio::webrtc {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};
constexpr auto json_record(std::type_identity<IceServerConfig>) {
  return json::record<IceServerConfig>("IceServerConfig", json::field("urls", &IceServerConfig::urls),
                                       json::field("username", &IceServerConfig::username, json::none),
                                       json::field("credential", &IceServerConfig::credential, json::none));
}

struct IceServerBundle {
  std::vector<IceServerConfig> servers;
  std::uint64_t refresh_ms = 0;  // since the Unix epoch
  std::uint64_t expiry_ms = 0;
  friend bool operator==(const IceServerBundle&, const IceServerBundle&) = default;
};

}  // namespace tavrin::audio::webrtc
