#pragma once

// Why an HTTP exchange gave no usable reply. The texts are built from the error's kind, the
// address without its query and a category from the system or TLS library: never from headers,
// bodies or query strings, which carry tokens.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::net {

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    Builder,  // the request cannot be made: bad address, refused header value, client set-up
    Connect,  // name resolution or TCP connection failed
    Tls,      // TLS handshake or certificate check failed
    Timeout,  // the total time limit passed
    Request,  // writing the request or reading the reply failed
    Body,     // the reply body could not be read (too large, cut short)
    Decode,   // the reply body is not what the caller expected
    Aborted,  // the caller's task was aborted
  };

  static HttpError builder(std::string reason) { return {Kind::Builder, {}, std::move(reason)}; }
  static HttpError decode() { return {Kind::Decode, {}, {}}; }
  // `url` is shown without its query.
  static HttpError with_url(Kind kind, std::string_view url, std::string reason);

  Kind kind() const noexcept { return kind_; }
  // The address (without its query) and the category, for callers that show them apart.
  const std::string& url() const noexcept { return url_; }
  const std::string& reason() const noexcept { return reason_; }
  bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
  // "builder error: {reason}", "error sending request for url ({url}): {reason}", "operation
  // timed out", "error reading a response body from connection", "error decoding response body".
  std::string display() const;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  HttpError(Kind kind, std::string url, std::string reason)
      : kind_(kind), url_(std::move(url)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string url_;     // already without query
  std::string reason_;  // a category, never data from the exchange
};

}  // namespace tavrin::net

template <>
struct fmt::formatter<tavrin::net::HttpError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::net::HttpError& e, format_context& ctx) const;
};
