#include "ice/tcp_type.h"

namespace tavrin::ice::tcp_type {

std::string_view to_string(TcpType t) noexcept {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    case TcpType::Unspecified: break;
  }
  return "unspecified";
}

TcpType from_text(std::string_view s) noexcept {
  if (s == "active") return TcpType::Active;
  if (s == "passive") return TcpType::Passive;
  if (s == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

}  // namespace tavrin::ice::tcp_type
