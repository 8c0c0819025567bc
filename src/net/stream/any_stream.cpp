/*
 * Implements the type-erased connection layer once for a TCP socket and once for TLS over one. A
 * call on Layer goes to the concrete Asio or Beast operation, with the handler bound to the
 * stream's own executor so that completions run there. The two kinds differ where the code tests
 * for Tls: a plain handshake completes with success and a plain layer has no TLS session. For a
 * secure layer the order is to connect socket(), then handshake, then read and write.
 */
#include "net/stream/any_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>

namespace tavrin::net::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Tls = beast::ssl_stream<Plain>;

template <typename Next>
class LayerOf final : public Layer {
 public:
  // Forwards whatever the stream's constructor takes: an executor or a connected socket, followed
  // by the TLS context for a secure stream.
  template <typename... Args>
  explicit LayerOf(Args&&... args) : next_(std::forward<Args>(args)...) {}
  asio::any_io_executor executor() override { return next_.get_executor(); }
  // The erased handlers run on the stream's executor (the connection's strand, which is also
  // theirs): Boost 1.81's erased executor cannot be asked for the never-blocking posts the
  // streams make.
  void read_some(std::vector<asio::mutable_buffer> buffers, IoHandler handler) override {
    // The list of buffers moves into the operation, but the memory it describes still belongs to
    // the caller and must live until the handler runs.
    next_.async_read_some(std::move(buffers), asio::bind_executor(next_.get_executor(), std::move(handler)));
  }
  void write_some(std::vector<asio::const_buffer> buffers, IoHandler handler) override {
    next_.async_write_some(std::move(buffers), asio::bind_executor(next_.get_executor(), std::move(handler)));
  }
  void handshake(beast::role_type role, DoneHandler handler) override {
    // Bound before the branch, so that both the real and the empty handshake complete on the
    // stream's executor.
    auto bound = asio::bind_executor(next_.get_executor(), std::move(handler));
    if constexpr (std::is_same_v<Next, Tls>) {
      next_.async_handshake(
          role == beast::role_type::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
          std::move(bound));
    } else {
      (void)role;
      // Posted rather than called directly, so the handler never runs inside handshake() itself;
      // append supplies the success code it expects.
      asio::post(next_.get_executor(), asio::append(std::move(bound), boost::system::error_code{}));
    }
  }
  void teardown(beast::role_type role, DoneHandler handler) override {
    using beast::websocket::async_teardown;
    // The unqualified call finds the overload for a TCP socket through the using-declaration and
    // the one for ssl_stream through its namespace.
    async_teardown(role, next_, asio::bind_executor(next_.get_executor(), std::move(handler)));
  }
  // For a plain socket the lowest layer is the socket itself, so one line serves both kinds.
  Plain& socket() override { return beast::get_lowest_layer(next_); }
  ssl_st* tls_session() override {
    if constexpr (std::is_same_v<Next, Tls>) {
      // The session still belongs to the stream: callers may use it while the layer lives but must
      // not free it.
      return next_.native_handle();
    } else {
      return nullptr;
    }
  }

 private:
  Next next_;
};

}  // namespace

std::unique_ptr<Layer> plain_layer(asio::any_io_executor executor) {
  return std::make_unique<LayerOf<Plain>>(std::move(executor));
}
std::unique_ptr<Layer> plain_layer(Plain socket) { return std::make_unique<LayerOf<Plain>>(std::move(socket)); }
std::unique_ptr<Layer> tls_layer(asio::any_io_executor executor, asio::ssl::context& context) {
  return std::make_unique<LayerOf<Tls>>(std::move(executor), context);
}
std::unique_ptr<Layer> tls_layer(Plain socket, asio::ssl::context& context) {
  return std::make_unique<LayerOf<Tls>>(std::move(socket), context);
}

}  // namespace tavrin::net::stream
