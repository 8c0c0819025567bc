#pragma once

// A WebSocket client (ws and wss) on the shared runtime.
//
//   auto ws = co_await net::WsClient::connect("wss://host/media", {.headers = {{"Authorization", ...}}});
//   co_await (*ws)->send_text(R"({"op":"hello"})");
//   while (auto event = co_await (*ws)->next()) { ... }    // Text, Binary, Pong, Closed
//
// TLS checks as the HTTP client does (certificate chain, host name, SNI). The connect time limit
// covers resolution, TCP, TLS and the upgrade. Messages larger than max_message_bytes fail the
// connection. Pings from the peer are answered by the stack with the same payload; a peer that
// stays silent past idle_timeout, even to our keep-alive ping, fails the connection. One reader runs per connection and
// queues what arrives, so next() may lose a race (a timer, a cancel) without harming the stream. Sends may come from
// any task; they go out one at a time in call order. Destroying the client closes the socket without a close handshake;
// close() does the handshake.

#include "net/http_types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::net {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_message_bytes = 256 * 1024;
  // A peer silent this long fails the connection (Kind::Timeout); halfway through the silence a
  // ping goes out, which any live peer answers (its pong arrives as a Pong event). Zero: no limit.
  std::chrono::milliseconds idle_timeout{30000};
  std::vector<HttpHeader> headers;                   // sent with the upgrade request; checked like HTTP headers
  std::vector<std::string> extra_root_certificates;  // PEM; trusted beside the system roots
};

struct WsError {
  enum class Kind : std::uint8_t { Builder, Connect, Tls, Handshake, Timeout, Io, Closed, TooBig, Aborted };
  Kind kind;
  std::string text;  // built from a category and the address without its query
  const std::string& display() const noexcept { return text; }
  friend bool operator==(const WsError&, const WsError&) = default;
};

struct WsEvent {
  enum class Kind : std::uint8_t { Text, Binary, Pong, Closed };
  Kind kind;
  std::string data;             // message bytes, the pong's payload, or the close reason
  std::uint16_t close_code = 0;  // Closed: the peer's code (1005 when it sent none)
};

class WsClient {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsClient>, WsError>> connect(std::string url,
                                                                                          WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next event; after Closed (or a failure) every call fails with Kind::Closed. One task
  // reads at a time.
  boost::asio::awaitable<std::expected<WsEvent, WsError>> next();

  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::vector<std::uint8_t> data);
  boost::asio::awaitable<std::expected<void, WsError>> ping(std::string payload = {});
  // RFC 6455 §7.1.2: sends a close frame; the peer's answer arrives through next() as Closed.
  boost::asio::awaitable<std::expected<void, WsError>> close(std::uint16_t code = 1000, std::string reason = {});

  struct Impl;  // implementation detail

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::net
