#pragma once

// The packet-connection interface every datagram transport presents (a UDP socket, the ICE
// agent's selected-pair transport, a TURN relayed connection, a TURN stream): connect, recv,
// recv_from, send, send_to, local_addr, remote_addr, close. Implementations are shared between
// tasks through std::shared_ptr; one recv and any number of sends may be under way at once from
// different tasks. Cancellation of a recv/send ends it with an error; it leaves the connection
// usable. Callers downcast with dynamic_cast where they need the concrete type.

#include "runtime/io_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::runtime {

struct SocketAddr {
  boost::asio::ip::address ip;  // IPv6 with scope id 0 unless set
  std::uint16_t port = 0;

  // 203.0.113.5:3478, [2001:db8::1]:3478.
  std::string to_string() const;
  // The same two forms back: an IPv4 address, or an IPv6 one in brackets, then a decimal port
  // up to 65535. Nothing for any other text.
  static std::optional<SocketAddr> parse(std::string_view text);
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

template <typename T>
using ConnResult = std::expected<T, ConnError>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual boost::asio::awaitable<ConnResult<void>> connect(SocketAddr addr) = 0;
  // One datagram into `buf`: its length.
  virtual boost::asio::awaitable<ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                                  SocketAddr target) = 0;
  virtual ConnResult<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual boost::asio::awaitable<ConnResult<void>> close() = 0;
};

}  // namespace tavrin::runtime

template <>
struct fmt::formatter<tavrin::runtime::SocketAddr> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::runtime::SocketAddr& a, format_context& ctx) const;
};
