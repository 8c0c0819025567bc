#pragma once

// The network of a candidate: UDP or TCP over IPv4 or IPv6.

#include <fmt/core.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin::ice::network_type {

enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };

// "unspecified", "udp4", "udp6", "tcp4", "tcp6".
std::string_view to_string(NetworkType t) noexcept;
// The transport as a candidate line writes it: "udp", "tcp", or "Unspecified".
std::string_view network_short(NetworkType t) noexcept;
// A stored byte read back: values above 4 count as Unspecified.
NetworkType from_byte(std::uint8_t b) noexcept;
// [Udp4, Udp6]: what the agent gets when its creator names no network types.
std::vector<NetworkType> supported_network_types();

}  // namespace tavrin::ice::network_type

template <>
struct fmt::formatter<tavrin::ice::network_type::NetworkType> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::ice::network_type::NetworkType t, format_context& ctx) const;
};
