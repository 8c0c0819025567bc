/*
 * Converts network types to text, to a bare transport name and from a stored byte, and lets fmt
 * print them.
 */
#include "ice/network_type.h"

#include <fmt/format.h>

namespace tavrin::ice::network_type {

std::string_view to_string(NetworkType t) noexcept {
  switch (t) {
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
    // Leaves the switch, so this value and one outside the enum share the return below.
    case NetworkType::Unspecified: break;
  }
  return "unspecified";
}

std::string_view network_short(NetworkType t) noexcept {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6: return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6: return "tcp";
    case NetworkType::Unspecified: break;
  }
  return "Unspecified";
}

// The range test precedes the cast: 3 gives Tcp4, 5 gives Unspecified.
NetworkType from_byte(std::uint8_t b) noexcept { return b > 4 ? NetworkType::Unspecified : static_cast<NetworkType>(b); }

std::vector<NetworkType> supported_network_types() { return {NetworkType::Udp4, NetworkType::Udp6}; }

}  // namespace tavrin::ice::network_type

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::ice::network_type::NetworkType>::format(
    tavrin::ice::network_type::NetworkType t, format_context& ctx) const {
  // Delegating to the string_view formatter makes width and alignment work as for text.
  return fmt::formatter<std::string_view>::format(tavrin::ice::network_type::to_string(t), ctx);
}
