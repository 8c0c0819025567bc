#include "tests/support/server_thread.h"

#include "runtime/use_tuple.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ServerThread::ServerThread(const std::optional<ServerCertificate>& tls)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 in the endpoint lets the system choose, so the real number has to be read back from the
  // bound socket. It is known before start().
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->certificate_pem));
    tls_->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
}

ServerThread::~ServerThread() { stop(); }

namespace {

// A coroutine function, not a capturing coroutine lambda: the lambda object would be gone before
// the loop first resumes, and its captures with it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io, ServerThread::Handler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Any accept error ends the loop for good.
    if (ec) co_return;
    // Detached, so the loop goes on accepting while earlier handlers are still running.
    asio::co_spawn(io, handler(std::move(socket)), asio::detached);
  }
}

}  // namespace

void ServerThread::start(Handler handler) {
  // Spawned before the thread starts: io_.run() returns at once when it has no work.
  asio::co_spawn(io_, accept_loop(acceptor_, io_, std::move(handler)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

asio::awaitable<std::optional<Connection>> ServerThread::open(tcp::socket socket) {
  if (!tls_) co_return Connection{net::stream::AnyStream(net::stream::plain_layer(std::move(socket))), std::nullopt};
  Connection connection{net::stream::AnyStream(net::stream::tls_layer(std::move(socket), *tls_)), std::nullopt};
  auto [ec] = co_await connection.stream.async_handshake(boost::beast::role_type::server, runtime::use_tuple);
  if (ec) co_return std::nullopt;
  // Null when the client sent no SNI, which leaves server_name empty.
  if (const char* sni = SSL_get_servername(connection.stream.layer().tls_session(), TLSEXT_NAMETYPE_host_name))
    connection.server_name = sni;
  co_return connection;
}

void ServerThread::stop() {
  // Makes a second stop(), or one without start(), do nothing; the destructor relies on it.
  if (!thread_.joinable()) return;
  // Posted so that the acceptor is closed on the thread that uses it. It must not be called from a
  // handler, since a thread cannot join itself.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
  thread_.join();
}

}  // namespace tavrin::testing
