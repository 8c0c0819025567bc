#pragma once

// The TCP candidate types of RFC 6544.

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace tavrin::ice::tcp_type {

enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "unspecified", "active", "passive", "so": also the tokens of a candidate line.
std::string_view to_string(TcpType t) noexcept;
// Exactly "active", "passive" or "so"; any other text (the empty one too) is Unspecified.
TcpType from_text(std::string_view s) noexcept;

}  // namespace tavrin::ice::tcp_type

template <>
struct fmt::formatter<tavrin::ice::tcp_type::TcpType> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::ice::tcp_type::TcpType t, format_context& ctx) const;
};
