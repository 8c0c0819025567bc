#pragma once

// A UDP socket presenting the packet-connection interface. Its operations run on a strand of
// its own, so any task may call them; one recv_from and concurrent sends are the normal use.
// After close() every operation fails with kind ConnectionAborted, "connection closed".

#include "runtime/packet_conn.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tavrin::runtime {

class UdpConn final : public PacketConn {
 public:
  // Binds to `local` (port 0: any free port) on `executor`'s execution context.
  static ConnResult<std::shared_ptr<UdpConn>> bind(const boost::asio::any_io_executor& executor, SocketAddr local);
  ~UdpConn() override;

  boost::asio::awaitable<ConnResult<void>> connect(SocketAddr addr) override;
  boost::asio::awaitable<ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<ConnResult<std::pair<std::size_t, SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                          SocketAddr target) override;
  ConnResult<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override;
  boost::asio::awaitable<ConnResult<void>> close() override;

  struct Impl;  // implementation detail

 private:
  explicit UdpConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::runtime
