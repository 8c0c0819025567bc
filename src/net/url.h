#pragma once

// The parts of an http(s) or ws(s) address the clients need, and the safe forms of an address
// for texts that users or logs may see.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::net {

enum class Scheme : std::uint8_t { Http, Https, Ws, Wss };

struct Endpoint {
  Scheme scheme = Scheme::Https;
  std::string host;    // a name, or an IP address without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string target;  // path and query as sent on the request line ("/" when empty)
  bool secure() const noexcept { return scheme == Scheme::Https || scheme == Scheme::Wss; }
  // "host:port" as the Host header wants it (brackets around IPv6).
  std::string host_header() const;
};

// Accepts absolute http, https, ws and wss addresses (scheme in any case) with a host; the
// fragment is dropped. Fails with a fixed text that never repeats the address.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// The scheme, in lower case, of an absolute address as a browser's URL parser (the URL Standard)
// reads it, or nothing when that parser refuses the address. Services hand out addresses that a
// browser would take; only the scheme and the authority can make such an address fail.
std::optional<std::string> browser_url_scheme(std::string_view url);

// The request target (path and query) as a browser's URL parser reads it in an http address:
// "\" in the path is "/", "." and ".." segments (also written %2e) are resolved, and the
// printable bytes that RFC 3986 leaves out are percent-encoded, so that a strict parser takes
// what a browser sends. The fragment is dropped.
std::string browser_request_target(std::string_view target);

// The address without its query and fragment: tokens and tickets travel in queries, so this is
// the only form of an address that error texts and logs carry. Text that is not an address at all
// gives "<invalid url>".
std::string url_without_query(std::string_view url);

// RFC 3986 percent-encoding of a query component: everything but unreserved characters
// (ALPHA / DIGIT / "-" / "." / "_" / "~") is encoded, so a value can add no parameter.
std::string percent_encode_query_value(std::string_view value);

}  // namespace tavrin::net
