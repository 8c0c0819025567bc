/*
 * Reads addresses in two ways. parse_endpoint() is the strict one, for connections these clients
 * open: it parses with Boost.URL and yields host, port and request target. The browser_ functions
 * instead follow the looser habits of browsers, accepting stray blanks, backslashes and numeric
 * IPv4 forms; they work on the text by hand, through the helpers in the unnamed namespace. Two
 * more functions prepare text: url_without_query() makes an address fit to show, and
 * percent_encode_query_value() escapes a value. Results are owned strings, so nothing returned
 * refers to the caller's input.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tavrin::net {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char past ASCII can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a dotted IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "0x7f" gives 127 and "010" gives 8. A lone "0" stays decimal, and "0x" with nothing after it
  // gives 0.
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (const char c : part) {
    const unsigned d = ascii_digit(c)           ? static_cast<unsigned>(c - '0')
                       : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                       : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                                : 99u;
    // 99 is above each base, so one test refuses both non-digits and digits too large for the
    // base, such as "8" in "08".
    if (d >= base) return std::nullopt;
    n = n * base + d;
    // Stopping here keeps n within 32 bits before each multiplication, so the 64-bit sum cannot
    // wrap. The value returned is above the caller's largest limit, 2^32.
    if (n > 0xFFFF'FFFFull) return std::uint64_t{1} << 40;  // too big either way
  }
  return n;
}

// A host whose last label is a number is an IPv4 address and must be a valid one.
bool valid_if_ipv4(std::string_view host) {
  std::string_view last = host;
  if (last.ends_with('.')) last.remove_suffix(1);
  // Takes the label after the last dot, or the whole host if there is none; one trailing dot was
  // dropped first.
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  const bool decimal = !last.empty() && std::all_of(last.begin(), last.end(), ascii_digit);
  // A label such as "0xg" does not parse and so leaves the host an ordinary name. All-digit labels
  // count as decimal here even with a leading zero, so a host ending in ".09" must be IPv4 and
  // fails below as bad octal.
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
  if (!decimal && !hex) return true;
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    // The emptiness test is needed because ipv4_number() gives 0 for an empty part, which would
    // let "1..2" pass.
    if (!n || parts[i].empty()) return false;
    const bool final_part = i + 1 == parts.size();
    if (!final_part && *n > 255) return false;
    // The last part fills all bytes the earlier ones leave. In "127.1" there are two parts, so the
    // last may reach 2^24 - 1; with four parts the limit is 255, and a single number may use all
    // 32 bits.
    if (final_part && *n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return false;
  }
  return true;
}

bool valid_ipv6(std::string_view inside) {
  // inet_pton needs a terminated string, which a view into a longer text is not.
  std::string text(inside);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The authority of an address ("user@host:port"); special schemes need a host that is a valid
// domain or IP address, others an opaque host without the code points a host may not hold.
bool valid_authority(std::string_view authority, bool special) {
  // The last "@" ends the user part, so "a@b@host" has the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Brackets are handled first because the colons of an IPv6 address would otherwise be taken for
  // the start of the port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port passes, so "host:" is accepted.
  if (!std::all_of(port.begin(), port.end(), ascii_digit)) return false;
  // Leading zeros do not count: "00080" is 80. The check for at most five digits comes before
  // std::stoul, which therefore cannot overflow and throw. A port that is empty or all zeros skips
  // the range check.
  const auto digits = port.find_first_not_of('0');
  if (digits != std::string_view::npos &&
      (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
    return false;
  if (host.starts_with('[')) return host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
  // The explicit length keeps the leading NUL in the set; without it the view would be empty and
  // forbid nothing.
  constexpr std::string_view forbidden_host = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  if (!special) return host.find_first_of(forbidden_host) == std::string_view::npos;
  if (host.empty()) return false;
  std::string domain;  // percent-decoded
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Decoding comes before the checks so that an escaped character is judged as itself: "%41"
    // becomes "A" and passes, "%2F" becomes "/" and is refused. A "%" without two hex digits is
    // copied as it is and fails in the next loop.
    if (host[i] == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      domain.push_back(static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      domain.push_back(host[i]);
    }
  }
  for (const char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so names written in UTF-8 are accepted. A "%" that remains, or that
    // came from "%25", is refused.
    if (c < 0x20 || c == 0x7F || c == '%' || forbidden_host.find(ch) != std::string_view::npos) return false;
  }
  return valid_if_ipv4(domain);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Printable bytes a browser sends unescaped that RFC 3986 leaves out, and every byte past ASCII.
bool browser_escapes(unsigned char c) {
  return c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '[' || c == ']' || c == '\\' || c == '^' || c == '`' ||
         c == '{' || c == '|' || c == '}';
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in the set, so an escape already present, such as "%20", goes through unchanged
    // and is not escaped twice.
    if (browser_escapes(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

}  // namespace

// Gives the lower-case scheme if a browser would accept the address as absolute, otherwise
// nothing. It judges the form alone: the caller still has to decide which schemes it wants.
std::optional<std::string> browser_url_scheme(std::string_view url) {
  // Blanks and control bytes around the address are dropped, tabs and line breaks inside it too.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (const char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  const auto colon = text.find(':');
  // The scheme ends at the first colon and must start with a letter, so "/path", ":x" and "1a:b"
  // are all refused.
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i)
    if (!ascii_alpha(text[i]) && !ascii_digit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.')
      return std::nullopt;
  const std::string scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // Returned before the authority check, so a file address needs no host.
  if (scheme == "file") return scheme;
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (special) {
    // Any run of "/" and "\" leads to the authority, even none.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    // A backslash also ends the authority for special schemes: "https:\\host\path" is checked as
    // "host". If only slashes follow the scheme, the authority is empty and the address is
    // refused.
    return valid_authority(rest.substr(0, rest.find_first_of("/\\?#")), true) ? std::optional(scheme) : std::nullopt;
  }
  if (!rest.starts_with("//")) return scheme;  // an opaque path: anything goes
  rest.remove_prefix(2);
  // Here a backslash does not end the authority; it stays in the host, which is then refused for
  // holding it.
  return valid_authority(rest.substr(0, rest.find_first_of("/?#")), false) ? std::optional(scheme) : std::nullopt;
}

// Rewrites a path and query as a browser would send them: the fragment goes, dot segments are
// resolved and some bytes are escaped. "/a/b/../c?q=1#x" becomes "/a/c?q=1".
std::string browser_request_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  // Searched after the fragment is cut, so a "?" inside the fragment starts no query.
  const std::size_t question = target.find('?');
  std::string path(target.substr(0, question));
  // Done before splitting, so that "\..\" is resolved like "/../". The query is left alone: a
  // backslash there is escaped as "%5C".
  std::replace(path.begin(), path.end(), '\\', '/');
  std::vector<std::string_view> segments;
  // The segments are views into path, which must therefore stay unchanged until the output is
  // built.
  std::string_view rest(path);
  const bool rooted = rest.starts_with('/');
  if (rooted) rest.remove_prefix(1);
  while (rooted) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
        ascii_iequals(segment, "%2e%2e")) {
      // Going above the root is ignored: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the closing slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (segment == "." || ascii_iequals(segment, "%2e")) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments are kept, so "/a//b" stays as it is and "/" yields one empty segment.
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  if (rooted) {
    for (const std::string_view segment : segments) {
      out += '/';
      append_escaped(out, segment);
    }
    if (segments.empty()) out += '/';
  } else {
    // Without a leading slash no dot segments are resolved; the text is only escaped.
    append_escaped(out, path);
  }
  // Tests for the mark, not for text after it, so a bare "?" at the end is kept.
  if (question != std::string_view::npos) {
    out += '?';
    append_escaped(out, target.substr(question + 1));
  }
  return out;
}

std::string Endpoint::host_header() const {
  // The host is stored without brackets, so a colon in it means IPv6. The brackets then part
  // address from port, as in "[::1]:8080"; the port is written even when it is the default.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Splits an absolute address into what a connection needs, or gives a short reason that does not
// quote the address.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  // The parsed view refers to the caller's text; the fields of ep are copies, so the endpoint may
  // outlive it.
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("invalid URL"));
  const urls::url_view& u = *parsed;
  Endpoint ep;
  const std::string scheme = lower(u.scheme());
  std::uint16_t default_port = 0;
  if (scheme == "http") {
    ep.scheme = Scheme::Http;
    default_port = 80;
  } else if (scheme == "https") {
    ep.scheme = Scheme::Https;
    default_port = 443;
  } else if (scheme == "ws") {
    ep.scheme = Scheme::Ws;
    default_port = 80;
  } else if (scheme == "wss") {
    ep.scheme = Scheme::Wss;
    default_port = 443;
  } else {
    return std::unexpected(std::string("URL scheme is not supported"));
  }
  if (u.has_userinfo()) return std::unexpected(std::string("invalid URL: credentials in the address"));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      ep.host = u.host_ipv4_address().to_string();
      ep.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      ep.host = u.host_ipv6_address().to_string();
      ep.host_is_ip = true;
      break;
    case urls::host_type::name: {
      const std::string_view encoded = u.encoded_host();
      // Escapes in a host name are refused, not decoded, so the name looked up is the one written,
      // apart from case.
      if (encoded.empty() || encoded.find('%') != std::string_view::npos)
        return std::unexpected(std::string("invalid URL: bad host"));
      ep.host = lower(encoded);
      break;
    }
    // Takes the remaining host types: an address with no authority at all, and the bracketed
    // future IP form.
    default:
      return std::unexpected(std::string("invalid URL: bad host"));
  }
  if (u.has_port()) {
    // Boost gives 0 for a port that is empty or does not fit 16 bits, so "host:" and "host:70000"
    // are refused along with "host:0".
    const std::uint16_t port = u.port_number();
    if (port == 0) return std::unexpected(std::string("invalid URL: bad port"));
    ep.port = port;
  } else {
    ep.port = default_port;
  }
  const std::string_view path = u.encoded_path();
  ep.target = fmt::format("{}{}{}", path.empty() ? std::string_view("/") : path, u.has_query() ? "?" : "",
                          std::string_view(u.encoded_query()));
  return ep;
}

std::string url_without_query(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  // A fixed text is returned, since an address that cannot be split could not have its private
  // parts removed.
  if (!parsed) return "<invalid url>";
  // The user-info part can hold a password: it is left out like the query.
  const std::string_view scheme = parsed->has_scheme() ? std::string_view(parsed->scheme()) : std::string_view();
  // The fragment is dropped as well: for https, "//u:p@h:8443/a?t=1#f" is shown as "//h:8443/a"
  // after the scheme. Relative references keep their path only.
  return fmt::format("{}{}{}{}{}", scheme, scheme.empty() ? "" : ":", parsed->has_authority() ? "//" : "",
                     std::string_view(parsed->encoded_host_and_port()), std::string_view(parsed->encoded_path()));
}

// Expects the raw value: "%" is escaped too, so text already encoded would be encoded twice. "a
// b&c" becomes "a%20b%26c", with a space as "%20" and not "+".
std::string percent_encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // As unsigned char the two halves below lie in 0 to 15; a negative char would index outside
    // the table. UTF-8 is escaped byte by byte, so "é" becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace tavrin::net
