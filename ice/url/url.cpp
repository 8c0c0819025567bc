#include "ice/url/url.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace tavrin::ice::url {

namespace {

using error::Error;

// The cast matters where char is signed: a byte from 0x80 up would be negative there and count as
// a blank.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The URL Standard's input clean-up: no leading or trailing C0 control or space, no tab or
// newline anywhere.
std::string clean_input(std::string_view s) {
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a blank, %XX a byte, a bad escape stays as written.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // With the loop's own step this passes the whole escape, so decoded text is not decoded
      // again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Pair {
  std::string name;
  std::string value;
};

// Splits at '&' and then at the first '=', and decodes only after that, so an escaped "%26" or
// "%3D" stays inside its name or value. "a=b=c" gives name "a" and value "b=c"; a piece without
// '=' gets an empty value.
std::vector<Pair> form_pairs(std::string_view query) {
  std::vector<Pair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view seq = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces make no pair, so the queries "" and "&&" count as no query in parse_url.
    if (seq.empty()) continue;
    const auto eq = seq.find('=');
    pairs.push_back({form_decode(seq.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(seq.substr(eq + 1))});
  }
  return pairs;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

SchemeType scheme_of(std::string_view s) {
  if (s == "stun") return SchemeType::Stun;
  if (s == "stuns") return SchemeType::Stuns;
  if (s == "turn") return SchemeType::Turn;
  if (s == "turns") return SchemeType::Turns;
  return SchemeType::Unknown;
}

}  // namespace

std::string_view to_string(SchemeType s) noexcept {
  switch (s) {
    case SchemeType::Stun: return "stun";
    case SchemeType::Stuns: return "stuns";
    case SchemeType::Turn: return "turn";
    case SchemeType::Turns: return "turns";
    case SchemeType::Unknown: break;
  }
  return "unknown";
}

std::string_view to_string(ProtoType p) noexcept {
  switch (p) {
    case ProtoType::Udp: return "udp";
    case ProtoType::Tcp: return "tcp";
    case ProtoType::Unknown: break;
  }
  return "unknown";
}

ProtoType proto_from_text(std::string_view s) noexcept {
  if (s == "udp") return ProtoType::Udp;
  if (s == "tcp") return ProtoType::Tcp;
  return ProtoType::Unknown;
}

std::expected<Url, error::Error> Url::parse_url(std::string_view text) {
  // Looks at the whole raw text, so a double slash in a path or query is refused too:
  // "stun:h/a//b" is ErrInvalidUrl.
  if (text.find("//") != std::string_view::npos) return std::unexpected(Error::Kind::ErrInvalidUrl);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(Error::Kind::ErrSchemeType);
  // The part after the scheme becomes the authority of a URL the general parser can read.
  std::string rewritten(text.substr(0, colon));
  rewritten += "://";
  rewritten += text.substr(colon + 1);
  // This string must outlive u: the parsed view and the path, port and host pieces taken from it
  // point into it.
  const std::string input = clean_input(rewritten);

  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return std::unexpected(error::UrlParseError{parsed.error().message()});
  const boost::urls::url_view& u = *parsed;

  // The general parser stops the port at its first non-digit and reads the rest as a path
  // ("h:3478x" is port 3478, path "x"); the URL Standard refuses such a port. A path must start
  // with "/" to be one.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return std::unexpected(error::UrlParseError{"invalid port number"});
  std::optional<std::uint16_t> port;
  // "h:" has a port that is empty; it is treated as absent and gets the default.
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports numbers too big for unsigned through ec; 70000 still fits there and is
    // caught by the 65535 bound.
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return std::unexpected(error::UrlParseError{"invalid port number"});
    }
    port = static_cast<std::uint16_t>(value);
  }

  Url out;
  out.scheme = scheme_of(lower(u.scheme()));

  std::string_view host = u.encoded_host();
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  // Tested before the scheme, so "http:" fails with ErrHost and not ErrSchemeType.
  if (host.empty()) return std::unexpected(Error::Kind::ErrHost);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  out.host = std::string(host);

  // Unknown also lands on 5349, but the switch below refuses it before out is returned.
  const bool secure_default = out.scheme != SchemeType::Stun && out.scheme != SchemeType::Turn;
  out.port = port.value_or(secure_default ? 5349 : 3478);

  const auto pairs = u.has_query() ? form_pairs(u.encoded_query()) : std::vector<Pair>{};
  switch (out.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      if (!pairs.empty()) return std::unexpected(Error::Kind::ErrStunQuery);
      out.proto = out.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      // The count is tested before the names, so a repeated "transport" is refused as
      // ErrInvalidQuery even when both values agree.
      if (pairs.size() > 1) return std::unexpected(Error::Kind::ErrInvalidQuery);
      if (pairs.empty()) {
        out.proto = out.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
        break;
      }
      if (pairs[0].name != "transport") return std::unexpected(Error::Kind::ErrInvalidQuery);
      // An explicit transport replaces the scheme's default, so turns with udp is valid and keeps
      // port 5349 unless the text gives another.
      out.proto = proto_from_text(pairs[0].value);
      if (out.proto == ProtoType::Unknown) return std::unexpected(Error::Kind::ErrProtoType);
      break;
    case SchemeType::Unknown: return std::unexpected(Error::Kind::ErrSchemeType);
  }
  return out;
}

std::string Url::to_string() const {
  // Any colon makes the host an IPv6 literal (names and IPv4 addresses have none).
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // stun and stuns print no transport: parse_url refuses any query pair on them and derives proto
  // from the scheme again.
  if (scheme == SchemeType::Turn || scheme == SchemeType::Turns) {
    return fmt::format("{}:{}:{}?transport={}", url::to_string(scheme), h, port, url::to_string(proto));
  }
  return fmt::format("{}:{}:{}", url::to_string(scheme), h, port);
}

}  // namespace tavrin::ice::url

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::ice::url::Url>::format(const tavrin::ice::url::Url& u,
                                                                            format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
}
