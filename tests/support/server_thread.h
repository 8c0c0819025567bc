#pragma once

// The base of the fake servers: an io_context on a thread of its own, an acceptor on
// 127.0.0.1 with a port the system picks, and the server side of TLS when a certificate is
// given. Stopping (the destructor) closes the acceptor, stops the thread and joins it.

#include "net/stream/any_stream.h"
#include "tests/support/test_ca.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::testing {

// An accepted connection, plain or TLS alike over the erased stream: the fakes' Beast operations
// are compiled once for both.
struct Connection {
  net::stream::AnyStream stream;
  std::optional<std::string> server_name;  // the TLS SNI the client sent, if any
};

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
  // The accepted socket as a connection, after the server's TLS handshake on a secure server;
  // nullopt when that fails.
  boost::asio::awaitable<std::optional<Connection>> open(boost::asio::ip::tcp::socket socket);

  std::uint16_t port() const noexcept { return port_; }
  boost::asio::io_context& context() noexcept { return io_; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::testing
