#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tavrin::net {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string Endpoint::host_header() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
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
      if (encoded.empty() || encoded.find('%') != std::string_view::npos)
        return std::unexpected(std::string("invalid URL: bad host"));
      ep.host = lower(encoded);
      break;
    }
    default:
      return std::unexpected(std::string("invalid URL: bad host"));
  }
  if (u.has_port()) {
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
  if (!parsed) return "<invalid url>";
  // The user-info part can hold a password: it is left out like the query.
  const std::string_view scheme = parsed->has_scheme() ? std::string_view(parsed->scheme()) : std::string_view();
  return fmt::format("{}{}{}{}{}", scheme, scheme.empty() ? "" : ":", parsed->has_authority() ? "//" : "",
                     std::string_view(parsed->encoded_host_and_port()), std::string_view(parsed->encoded_path()));
}

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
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
