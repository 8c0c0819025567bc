#pragma once

// The base of the fake servers: an io_context on a thread of its own, an acceptor on
// 127.0.0.1 with a port the system picks, and the server side of TLS when a certificate is
// given. Stopping (the destructor) closes the acceptor, stops the thread and joins it.

#include "tests/support/test_ca.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace tavrin::testing {

class ServerThread {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit ServerThread(const std::optional<ServerCertificate>& tls);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Starts accepting; each connection runs `handler` as a coroutine on the server's thread.
  void start(Handler handler);
  void stop();

  std::uint16_t port() const noexcept { return port_; }
  boost::asio::io_context& context() noexcept { return io_; }
  // Null for a plain server.
  boost::asio::ssl::context* tls() noexcept { return tls_ ? tls_.get() : nullptr; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::testing
