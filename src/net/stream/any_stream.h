#pragma once

// A connection, plain TCP or TLS over TCP, reached through one stream type. Beast's HTTP and
// WebSocket operations are instantiated for every stream type (and every handler type they pass
// on) they are used with: over AnyStream they are compiled once, and the concrete streams' own
// reads, writes, handshakes and teardowns once, in this library.
//
//   AnyStream secure(tls_layer(executor, context));
//   co_await asio::async_connect(secure.layer().socket(), endpoints, token);
//   co_await secure.async_handshake(beast::role_type::client, token);
//   co_await http::async_write(secure, request, token);
//
// The TLS headers stay out of here.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <memory>
#include <utility>
#include <vector>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tavrin::net::stream {

using Plain = boost::asio::ip::tcp::socket;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class Layer {
 public:
  virtual ~Layer() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) = 0;
  virtual void write_some(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
  // TLS's handshake in this end's role; a plain connection has none and completes at once.
  virtual void handshake(boost::beast::role_type role, DoneHandler handler) = 0;
  // The end of a WebSocket close: TLS's close_notify on a secure connection, then TCP's.
  virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
  // The TCP connection under any TLS, for connecting and its options.
  virtual Plain& socket() = 0;
  // A secure connection's TLS session, for its names and checks; null on a plain one.
  virtual ssl_st* tls_session() = 0;
  // Ends whatever waits on the connection at once; no close_notify.
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
};

// Connections to open on `executor`, or over an accepted socket. The TLS context must outlive them.
std::unique_ptr<Layer> plain_layer(boost::asio::any_io_executor executor);
std::unique_ptr<Layer> plain_layer(Plain socket);
std::unique_ptr<Layer> tls_layer(boost::asio::any_io_executor executor, boost::asio::ssl::context& context);
std::unique_ptr<Layer> tls_layer(Plain socket, boost::asio::ssl::context& context);

template <typename Buffer, typename Sequence>
std::vector<Buffer> buffer_list(const Sequence& buffers) {
  std::vector<Buffer> list;
  for (auto at = boost::asio::buffer_sequence_begin(buffers); at != boost::asio::buffer_sequence_end(buffers); ++at)
    list.emplace_back(*at);
  return list;
}

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit AnyStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}
  executor_type get_executor() noexcept { return layer_->executor(); }
  Layer& layer() noexcept { return *layer_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return erased(&Layer::read_some, buffer_list<boost::asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return erased(&Layer::write_some, buffer_list<boost::asio::const_buffer>(buffers), std::forward<Token>(token));
  }
  template <typename Token>
  auto async_handshake(boost::beast::role_type role, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Layer* layer, boost::beast::role_type as) {
          layer->handshake(as, DoneHandler(std::move(handler)));
        },
        token, layer_.get(), role);
  }

 private:
  template <typename Buffer, typename Token>
  auto erased(void (Layer::*op)(std::vector<Buffer>, IoHandler), std::vector<Buffer> list, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [op](auto handler, Layer* layer, std::vector<Buffer> buffers) {
          (layer->*op)(std::move(buffers), IoHandler(std::move(handler)));
        },
        token, layer_.get(), std::move(list));
  }
  std::unique_ptr<Layer> layer_;
};

// Beast's customisation points for the WebSocket close and for its time limits.
template <typename Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.layer().teardown(role, DoneHandler(std::forward<Handler>(handler)));
}
inline void beast_close_socket(AnyStream& stream) { stream.layer().close(); }

}  // namespace tavrin::net::stream
