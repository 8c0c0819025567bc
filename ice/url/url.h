#pragma once

// STUN and TURN server URLs (RFC 7064 "stun:"/"stuns:", RFC 7065 "turn:"/"turns:" with an
// optional "?transport=udp|tcp").

#include "ice/error.h"

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::ice::url {

enum class SchemeType : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

// "stun", "stuns", "turn", "turns", "unknown".
std::string_view to_string(SchemeType s) noexcept;
// "udp", "tcp", "unknown".
std::string_view to_string(ProtoType p) noexcept;
// Exactly "udp" or "tcp"; anything else, the empty text too, is Unknown.
ProtoType proto_from_text(std::string_view s) noexcept;

struct Url {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // a name or an IP literal, without brackets
  std::uint16_t port = 0;
  std::string username;  // empty after parsing; the creator fills it for turn and turns
  std::string password;  // likewise; secret, never shown
  ProtoType proto = ProtoType::Unknown;

  // Fails with ErrInvalidUrl, ErrSchemeType, ParseUrl, ErrHost, ErrStunQuery, ErrInvalidQuery or
  // ErrProtoType, checked in that order.
  static std::expected<Url, error::Error> parse_url(std::string_view text);

  // "turn:203.0.113.5:3478?transport=udp", "stun:[2001:db8::1]:3478"; never the credentials.
  std::string to_string() const;
  bool is_secure() const noexcept { return scheme == SchemeType::Stuns || scheme == SchemeType::Turns; }
};

}  // namespace tavrin::ice::url

template <>
struct fmt::formatter<tavrin::ice::url::Url> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::ice::url::Url& u, format_context& ctx) const;
};
