#pragma once

// The network the ICE agent and the TURN client work through: list the interfaces with their
// addresses, bind a UDP socket, resolve "host:port" to an address of one family. NativeNet is
// the host's own; VirtualNet an in-memory network for tests (is_virtual() says which).

#include "runtime/packet_conn.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::vnet {

struct InterfaceAddr {
  boost::asio::ip::address ip;
  std::uint8_t prefix_len = 0;
};

struct Interface {
  std::string name;
  std::vector<InterfaceAddr> addrs;
};

class Net {
 public:
  virtual ~Net() = default;
  virtual runtime::ConnResult<std::vector<Interface>> interfaces() const = 0;
  virtual runtime::ConnResult<std::shared_ptr<runtime::PacketConn>> bind_udp(runtime::SocketAddr local) = 0;
  // "203.0.113.5:3478", "[2001:db8::1]:3478", "stun.example.org:3478": an address of the family
  // asked for, or an error when the name has none.
  virtual boost::asio::awaitable<runtime::ConnResult<runtime::SocketAddr>> resolve(std::string host_port,
                                                                                   bool ipv4) = 0;
  virtual bool is_virtual() const = 0;
};

// "host:port" split at the last colon, brackets removed from the host; false when there is no
// port number.
bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace tavrin::vnet
