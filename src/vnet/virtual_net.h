#pragma once

// An in-memory network for tests: hosts with made-up interfaces joined by one Router that
// carries datagrams between their sockets, with a filter that can drop traffic (a link going
// silent). Delivery is immediate; a socket queues up to 1024 datagrams and drops beyond that,
// as a real one would.
//
//   auto router = std::make_shared<vnet::Router>();
//   auto a = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", "192.0.2.1"));
//   auto b = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", "192.0.2.2"));
//   router->set_filter([](auto& from, auto& to) { return false; });   // true: drop

#include "vnet/net.h"

#include <functional>
#include <map>
#include <mutex>

namespace tavrin::vnet {

class VirtualConnState;

class Router {
 public:
  using Filter = std::function<bool(const runtime::SocketAddr& from, const runtime::SocketAddr& to)>;

  void set_filter(Filter drop);
  std::uint64_t delivered() const;
  std::uint64_t dropped() const;

  // For VirtualNet and its sockets.
  bool attach(const runtime::SocketAddr& addr, const std::shared_ptr<VirtualConnState>& conn);
  void detach(const runtime::SocketAddr& addr, const VirtualConnState* conn);
  bool in_use(const runtime::SocketAddr& addr) const;
  void route(const runtime::SocketAddr& from, const runtime::SocketAddr& to, std::span<const std::uint8_t> data);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, std::weak_ptr<VirtualConnState>> bound_;  // guarded by mutex_
  Filter drop_;                                                                            // guarded by mutex_
  std::uint64_t delivered_ = 0;                                                            // guarded by mutex_
  std::uint64_t dropped_ = 0;                                                              // guarded by mutex_
};

class VirtualNet final : public Net {
 public:
  // `names`: what resolve() knows besides IP literals.
  VirtualNet(std::shared_ptr<Router> router, std::vector<Interface> interfaces,
             std::map<std::string, std::vector<boost::asio::ip::address>> names = {});

  runtime::ConnResult<std::vector<Interface>> interfaces() const override { return interfaces_; }
  runtime::ConnResult<std::shared_ptr<runtime::PacketConn>> bind_udp(runtime::SocketAddr local) override;
  boost::asio::awaitable<runtime::ConnResult<runtime::SocketAddr>> resolve(std::string host_port, bool ipv4) override;
  bool is_virtual() const override { return true; }

 private:
  std::shared_ptr<Router> router_;
  std::vector<Interface> interfaces_;
  std::map<std::string, std::vector<boost::asio::ip::address>> names_;
  std::mutex port_mutex_;
  std::uint16_t next_port_ = 49152;  // guarded by port_mutex_
};

// One interface holding the given addresses (prefix 24 for IPv4, 64 for IPv6).
std::vector<Interface> one_interface(std::string name, std::vector<std::string> ips);

}  // namespace tavrin::vnet
