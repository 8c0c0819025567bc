/*
 * Maps TCP candidate types to their text tokens and back, and lets fmt print them.
 */
#include "ice/tcp_type.h"

#include <fmt/format.h>

namespace tavrin::ice::tcp_type {

std::string_view to_string(TcpType t) noexcept {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    // Shares the return below with values outside the enum.
    case TcpType::Unspecified: break;
  }
  return "unspecified";
}

// The comparison is case-sensitive, so "Active" gives Unspecified. The three named types survive a
// round trip through to_string.
TcpType from_text(std::string_view s) noexcept {
  if (s == "active") return TcpType::Active;
  if (s == "passive") return TcpType::Passive;
  if (s == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

}  // namespace tavrin::ice::tcp_type

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::ice::tcp_type::TcpType>::format(tavrin::ice::tcp_type::TcpType t,
                                                                                     format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(tavrin::ice::tcp_type::to_string(t), ctx);
}
