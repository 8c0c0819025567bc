#pragma once

// An HTTP/1.1 client for http and https on the shared runtime.
//
//   auto client = net::HttpClient::build({.total_timeout = 20s});
//   auto reply = co_await client->send(net::HttpRequest::get(url));
//
// One connection per request. TLS always checks the certificate chain (the system roots, plus
// the extra roots a test injects) and the host name; SNI is sent. Redirects are never followed:
// a 3xx comes back as the reply, so no header (a bearer token least of all) reaches another
// origin. The total time limit runs from the start of name resolution until the whole body has
// been read. Nothing here logs headers or bodies.
// The client is a cheap copyable handle; send() may be called from any runtime task, any number
// at once. Aborting the calling task closes the connection.

#include "net/http_error.h"
#include "net/http_types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::net {

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit
  std::vector<std::string> extra_root_certificates;        // PEM; trusted beside the system roots
  // False: only extra_root_certificates are trusted (a caller with a root set of its own).
  bool system_roots = true;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::string user_agent = "tavrin";
};

// Told of a reply's body as it arrives (on the exchange's own strand): once its header is read
// (the announced length, if any), then for each piece of the body (its size in bytes).
struct BodyObserver {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t bytes)> chunk;
};

class HttpClient {
 public:
  // Fails (Builder) when the TLS set-up cannot be made.
  static std::expected<HttpClient, HttpError> build(HttpClientOptions options = {});

  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request, BodyObserver observer) const;

  const HttpClientOptions& options() const noexcept;

  struct Impl;  // implementation detail

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tavrin::net
