#pragma once

// The host's own network: getifaddrs, UDP sockets of the runtime, the system resolver.

#include "vnet/net.h"

#include <boost/asio/any_io_executor.hpp>

namespace tavrin::vnet {

class NativeNet final : public Net {
 public:
  // Sockets are bound on `executor`'s context (the runtime's).
  explicit NativeNet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  runtime::ConnResult<std::vector<Interface>> interfaces() const override;
  runtime::ConnResult<std::shared_ptr<runtime::PacketConn>> bind_udp(runtime::SocketAddr local) override;
  // Name resolution runs on the runtime's blocking pool.
  boost::asio::awaitable<runtime::ConnResult<runtime::SocketAddr>> resolve(std::string host_port, bool ipv4) override;
  bool is_virtual() const override { return false; }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace tavrin::vnet
