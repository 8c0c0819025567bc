/*
 * Runs a WebSocket connection as coroutines on one strand, while callers reach it through a write
 * lock and an event channel. connect() checks its input, then do_connect resolves, opens TCP and
 * TLS and upgrades; only then does read_loop start to fill the channel that next() drains. Sends
 * take the lock in write_op, hop to the strand and run one at a time. The coroutines share
 * ownership of Impl, so it can outlive the client object. The end of the stream is reported once,
 * by the reader or by a close, and dropping the sender then makes later next() calls fail.
 */
#include "net/ws_client.h"

#include "net/stream/any_stream.h"
#include "net/tls.h"
#include "net/url.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
using runtime::use_tuple;
using stream::AnyStream;
using stream::Layer;
using EventResult = std::expected<WsEvent, WsError>;

// Over the erased stream, so that Beast's WebSocket operations are compiled once for plain and
// TLS connections; and without permessage-deflate, which the client never offers (Beast would
// still compile its zlib and every operation's compressing path).
using Ws = websocket::stream<AnyStream, false>;

WsError closed_error() { return {WsError::Kind::Closed, "connection closed"}; }
}  // namespace

namespace {
// Many servers close TCP right after the close handshake without a TLS close_notify (our own
// close_notify may then meet a reset): with the handshake done, that is the normal end, not a
// truncated stream.
bool ended_after_close(bool close_received, const boost::system::error_code& ec) {
  // Beast gives this error for a completed close handshake, so it needs no flag. The errors below
  // count as a normal end only after a close frame: an eof without one stays a failure.
  if (ec == websocket::error::closed) return true;
  return close_received && (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
                            ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
}
}  // namespace

// Everything but the event channel's receiver and the write lock is used on `strand` only.
struct WsClient::Impl {
  // strand is declared before resolver and so is initialised first; with the members swapped, the
  // resolver would be built on an executor that is not set yet.
  explicit Impl(asio::any_io_executor s) : strand(std::move(s)), resolver(strand) {}

  // Has to run on the strand, so outside callers post it. The flag makes later writes fail and
  // gives an interrupted read the text "connection closed"; the cancel ends a lookup still in
  // progress. layer is null until connect() has built the connection.
  void close_socket() {
    closed = true;
    resolver.cancel();
    if (layer) layer->close();
  }
  asio::any_io_executor strand;
  // Declared before the streams, so it is destroyed after them.
  std::shared_ptr<asio::ssl::context> tls;
  tcp::resolver resolver;
  bool secure = false;
  std::optional<AnyStream> connecting;  // the connection until the upgrade; then `ws` holds it
  // Set once in connect() and not updated when do_connect moves the stream into ws, so the layer
  // has to keep its address across that move.
  Layer* layer = nullptr;               // whichever holds it
  std::optional<Ws> ws;
  std::string shown_url;  // without query
  bool closed = false;
  std::size_t max_message_bytes = 0;
  bool closing = false;  // a close() is under way: its completion reports the end
  bool close_received = false;                         // the peer's close frame has arrived
  // Engaged means that the end has not been reported yet. Whoever queues the last event resets it,
  // so nothing can follow that event.
  std::optional<runtime::Sender<EventResult>> events;  // the reader's; dropped when it ends
  std::optional<runtime::Receiver<EventResult>> inbox;
  // Only the guard matters, not the int: Beast allows one write at a time on a stream, so the
  // guard is held until the frame is out.
  runtime::Mutex<int> write_lock{0};
};

namespace {

using ImplPtr = std::shared_ptr<WsClient::Impl>;

WsError failure(const ImplPtr& impl, WsError::Kind kind, std::string_view reason) {
  return {kind, fmt::format("WebSocket {}: {}", impl->shown_url, reason)};
}

// A close frame without a status leaves the code at none, which would show as 0, the value that
// other events carry; 1005 is the code RFC 6455 reserves for this case.
EventResult closed_event(Ws& ws) {
  const auto& reason = ws.reason();
  return WsEvent{WsEvent::Kind::Closed, std::string(reason.reason.c_str()),
                 reason.code == websocket::close_code::none ? std::uint16_t{1005} : static_cast<std::uint16_t>(reason.code)};
}

// Has to run before the handshake, since the decorator shapes the upgrade request. The control
// callback holds a plain reference because ws is a member of the same Impl; a shared pointer there
// would make a cycle that keeps the connection alive.
void configure(Ws& ws, WsClient::Impl& impl, const WsOptions& options) {
  ws.read_message_max(options.max_message_bytes);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "tavrin");
    // set() replaces a field of the same name, so a caller's User-Agent wins over "tavrin", and of
    // two headers with one name the last is sent.
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) impl.close_received = true;
    if (kind == websocket::frame_type::pong && impl.events) {
      (void)impl.events->try_send(WsEvent{WsEvent::Kind::Pong, std::string(payload), 0});
    }
  });
}

// TCP, and TLS on a secure address.
asio::awaitable<std::expected<void, WsError>> open_connection(const ImplPtr& impl,
                                                              const tcp::resolver::results_type& results,
                                                              const Endpoint& ep) {
  tcp::socket& socket = impl->layer->socket();
  // Tries the resolved addresses in turn until one accepts; cec is set only when none did.
  auto [cec, connected] = co_await asio::async_connect(socket, results, use_tuple);
  (void)connected;
  if (cec) co_return std::unexpected(failure(impl, WsError::Kind::Connect, cec.message()));
  // Without no_delay small messages may only go out later, so a failure here does not end the
  // connection.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!impl->secure) co_return std::expected<void, WsError>{};
  SSL* ssl = impl->layer->tls_session();
  // Comes before the handshake because the server name travels in the client's first TLS message.
  if (!detail::prepare_client_ssl(ssl, ep.host, ep.host_is_ip))
    co_return std::unexpected(failure(impl, WsError::Kind::Tls, "TLS set-up failed"));
  auto [tec] = co_await impl->connecting->async_handshake(beast::role_type::client, use_tuple);
  if (tec) co_return std::unexpected(failure(impl, WsError::Kind::Tls, detail::tls_failure_text(ssl, tec)));
  co_return std::expected<void, WsError>{};
}

// Takes its arguments by value: it is spawned, and connect() may return on a timeout while this
// still runs. The first step that fails ends it with the error kind of that step, and connect()
// receives the result through its oneshot.
asio::awaitable<std::expected<void, WsError>> do_connect(ImplPtr impl, Endpoint ep, WsOptions options) {
  const std::string service = std::to_string(ep.port);
  auto [rec, results] = co_await impl->resolver.async_resolve(ep.host, service, use_tuple);
  if (rec) co_return std::unexpected(failure(impl, WsError::Kind::Connect, "name resolution failed"));
  auto opened = co_await open_connection(impl, results, ep);
  if (!opened) co_return opened;
  Ws& ws = impl->ws.emplace(std::move(*impl->connecting));
  // A moved-from optional is still engaged, so it has to be emptied by hand.
  impl->connecting.reset();
  configure(ws, *impl, options);
  // The host text must outlive the handshake: a named local, never a temporary of the co_await.
  const std::string host = ep.host_header();
  auto [hec] = co_await ws.async_handshake(host, ep.target, use_tuple);
  if (hec) co_return std::unexpected(failure(impl, WsError::Kind::Handshake, hec.message()));
  // Set after the upgrade, because connect_timeout already covers the handshake. With keep-alive
  // pings on, Beast pings at half the limit: at 30000 ms, a ping goes out after 15 s of silence
  // and the read fails after 30 s.
  if (options.idle_timeout.count() > 0) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = options.idle_timeout;
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  }
  co_return std::expected<void, WsError>{};
}

asio::awaitable<std::pair<boost::system::error_code, bool>> read_one(Ws& ws, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  (void)n;
  // got_text() describes the latest message, so it is taken before another read can start.
  co_return std::pair{ec, ws.got_text()};
}

// The one reader of a connection: queues every message, pong and the close, then ends.
asio::awaitable<void> read_loop(ImplPtr impl) {
  // Beast fails a message over read_message_max with a close handshake (code 1009) whose own
  // outcome then stands as the read's error; the buffer's cap reports the cause as it is.
  beast::flat_buffer buffer(impl->max_message_bytes);
  for (;;) {
    const auto [ec, text] = co_await read_one(*impl->ws, buffer);
    // The close under way queues the final event itself; a report from here as well would give
    // next() two ends.
    if (ec && impl->closing) co_return;
    if (ec) {
      EventResult last;
      if (ended_after_close(impl->close_received, ec)) {
        last = closed_event(*impl->ws);
      } else if (ec == beast::error::timeout) {
        last = std::unexpected(failure(impl, WsError::Kind::Timeout, "the peer went silent"));
      } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        // Both limits are max_message_bytes, and whichever trips first gives the same error kind.
        last = std::unexpected(failure(impl, WsError::Kind::TooBig, "message too big"));
      } else {
        last = std::unexpected(failure(impl, WsError::Kind::Io, impl->closed ? std::string("connection closed") : ec.message()));
      }
      // Only a failure closes the socket here. It also sets closed, so that later sends fail as
      // "connection closed" without touching the stream.
      if (!last) impl->close_socket();
      if (impl->events) (void)impl->events->try_send(std::move(last));
      // Events already queued can still be read; next() fails once they are used up.
      impl->events.reset();
      co_return;
    }
    // A flat_buffer keeps its bytes in one piece, so a single copy takes the message. The
    // consume() has to follow it, or the next message would be appended to this one.
    const auto data = buffer.data();
    std::string bytes(static_cast<const char*>(data.data()), data.size());
    buffer.consume(buffer.size());
    if (impl->events)
      (void)impl->events->try_send(WsEvent{text ? WsEvent::Kind::Text : WsEvent::Kind::Binary, std::move(bytes), 0});
  }
}

// Owns its bytes, so they stay valid during the wait for the lock and the hop to the strand. code
// is used for Close only.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
};

asio::awaitable<boost::system::error_code> write_on(Ws& ws, const Outgoing& out) {
  switch (out.kind) {
    case Outgoing::Kind::Text:
    case Outgoing::Kind::Binary: {
      // The setting stays on the stream from one message to the next, so it is set for each of
      // them.
      ws.text(out.kind == Outgoing::Kind::Text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), use_tuple);
      (void)n;
      co_return ec;
    }
    // A control frame carries at most 125 bytes, so a longer payload is cut: of 200 bytes the
    // first 125 go out, and the pong brings back just those.
    case Outgoing::Kind::Ping: {
      // Named, not a temporary of the co_await expression (g++ 12 can end its life too early).
      const websocket::ping_data payload(out.data.substr(0, websocket::ping_data::static_capacity));
      auto [ec] = co_await ws.async_ping(payload, use_tuple);
      co_return ec;
    }
    case Outgoing::Kind::Close: {
      const websocket::close_reason reason(static_cast<websocket::close_code>(out.code), out.data);
      auto [ec] = co_await ws.async_close(reason, use_tuple);
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> write_on_strand(ImplPtr impl, Outgoing out) {
  // Checked on the strand, where both flags are written. A send that waited for the lock while a
  // close ran ends here.
  if (impl->closed || impl->closing) co_return asio::error::not_connected;
  if (out.kind != Outgoing::Kind::Close) co_return co_await write_on(*impl->ws, out);
  // Beast ends the pending read when a close begins and reads the peer's answer itself, so the
  // close reports the end of the stream.
  impl->closing = true;
  boost::system::error_code ec = co_await write_on(*impl->ws, out);
  // Beast reads the answer to our close itself, past the control callback: its code tells.
  const bool answered = impl->close_received || impl->ws->reason().code != websocket::close_code::none;
  // A peer that answered the close and then cut TCP has finished the handshake, so close()
  // succeeds and next() gets Closed.
  if (ec && ended_after_close(answered, ec)) ec = {};
  // Empty when the reader has already reported the end; then nothing is queued a second time.
  if (impl->events) {
    if (ec) {
      (void)impl->events->try_send(std::unexpected(failure(impl, WsError::Kind::Io, ec.message())));
    } else {
      (void)impl->events->try_send(closed_event(*impl->ws));
    }
    impl->events.reset();
  }
  co_return ec;
}

asio::awaitable<std::expected<void, WsError>> write_op(ImplPtr impl, Outgoing out) {
  // The guard lives in this coroutine's frame until it returns, so the next sender starts only
  // after this frame is written or has failed.
  auto guard = co_await impl->write_lock.lock();
  if (!guard) co_return std::unexpected(WsError{WsError::Kind::Aborted, "send aborted"});
  const auto ec = co_await asio::co_spawn(impl->strand, write_on_strand(impl, std::move(out)), asio::use_awaitable);
  // Both errors mean that the connection had ended before this send, which is told apart from a
  // write that broke (Kind::Io).
  if (ec == asio::error::not_connected || ec == websocket::error::closed) co_return std::unexpected(closed_error());
  if (ec) co_return std::unexpected(failure(impl, WsError::Kind::Io, ec.message()));
  co_return std::expected<void, WsError>{};
}

}  // namespace

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  // Posted because the destructor may run outside the strand. The lambda's copy of the pointer
  // keeps Impl alive until then; closing the socket ends the pending read, and the reader then
  // lets go of its own copy.
  asio::post(impl_->strand, [impl = impl_] { impl->close_socket(); });
}

asio::awaitable<std::expected<std::unique_ptr<WsClient>, WsError>> WsClient::connect(std::string url,
                                                                                   WsOptions options) {
  // What can be refused without the network is refused first, as Kind::Builder, before a strand or
  // socket exists.
  const std::string shown = url_without_query(url);
  auto ep = parse_endpoint(url);
  if (!ep) co_return std::unexpected(WsError{WsError::Kind::Builder, fmt::format("WebSocket {}: {}", shown, ep.error())});
  if (ep->scheme != Scheme::Ws && ep->scheme != Scheme::Wss)
    co_return std::unexpected(WsError{WsError::Kind::Builder, fmt::format("WebSocket {}: URL scheme is not supported", shown)});
  for (const auto& h : options.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      co_return std::unexpected(WsError{WsError::Kind::Builder, fmt::format("WebSocket {}: invalid header value", shown)});
  }
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(executor));
  impl->shown_url = shown;
  impl->max_message_bytes = options.max_message_bytes;
  if (ep->secure()) {
    auto tls = detail::make_client_tls(options.extra_root_certificates);
    if (!tls) co_return std::unexpected(WsError{WsError::Kind::Builder, fmt::format("WebSocket {}: {}", shown, tls.error())});
    impl->tls = std::move(*tls);
    impl->secure = true;
    impl->connecting.emplace(stream::tls_layer(impl->strand, *impl->tls));
  } else {
    impl->connecting.emplace(stream::plain_layer(impl->strand));
  }
  impl->layer = &impl->connecting->layer();
  // Unbounded, so the reader goes on answering pings and noticing the end however late next() is
  // called.
  auto [etx, erx] = runtime::unbounded_channel<EventResult>();
  impl->events.emplace(std::move(etx));
  impl->inbox.emplace(std::move(erx));

  using Connected = std::expected<void, WsError>;
  auto [tx, rx] = runtime::oneshot<Connected>();
  // Copied now, because options is moved into do_connect below.
  const auto limit = options.connect_timeout;
  asio::co_spawn(impl->strand, do_connect(impl, std::move(*ep), std::move(options)),
                 [tx = std::move(tx)](std::exception_ptr e, Connected r) mutable {
                   // After an exception r is a default-made expected, which holds success; without
                   // this line a failed connect would pass for a good one.
                   if (e) r = std::unexpected(WsError{WsError::Kind::Connect, "connect failed"});
                   (void)std::move(tx).send(std::move(r));
                 });
  auto got = co_await runtime::with_timeout(limit, rx.recv());
  // Three layers: got fails on the time limit or an abort, *got when the oneshot brought no
  // result, and **got is the outcome of do_connect. In each case do_connect may still hold the
  // connection, so the close is posted before the error is sorted out.
  if (!got || !*got || !**got) {
    asio::post(impl->strand, [impl] { impl->close_socket(); });
    if (!got) {
      if (got.error() == runtime::Errc::TimedOut)
        co_return std::unexpected(WsError{WsError::Kind::Timeout, fmt::format("WebSocket {}: connect timed out", shown)});
      co_return std::unexpected(WsError{WsError::Kind::Aborted, fmt::format("WebSocket {}: connect aborted", shown)});
    }
    if (!*got) co_return std::unexpected(WsError{WsError::Kind::Aborted, fmt::format("WebSocket {}: connect aborted", shown)});
    co_return std::unexpected(std::move((**got).error()));
  }
  // Starts only after the upgrade and only here, so one read at a time is pending on the stream.
  asio::co_spawn(impl->strand, read_loop(impl), asio::detached);
  // The constructor is private, so make_unique could not call it.
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

asio::awaitable<std::expected<WsEvent, WsError>> WsClient::next() {
  auto got = co_await impl_->inbox->recv();
  if (!got) {
    if (got.error() == runtime::Errc::Aborted) co_return std::unexpected(WsError{WsError::Kind::Aborted, "read aborted"});
    // Other receive errors mean that the sender is gone and the queue is empty.
    co_return std::unexpected(closed_error());
  }
  co_return std::move(*got);
}

asio::awaitable<std::expected<void, WsError>> WsClient::send_text(std::string text) {
  // Not a coroutine: the text and a copy of impl_ move into write_op's frame at the call, so the
  // returned awaitable does not depend on this object. Nothing is sent until it is awaited.
  return write_op(impl_, Outgoing{Outgoing::Kind::Text, std::move(text)});
}

asio::awaitable<std::expected<void, WsError>> WsClient::send_binary(std::vector<std::uint8_t> data) {
  return write_op(impl_, Outgoing{Outgoing::Kind::Binary, std::string(data.begin(), data.end())});
}

asio::awaitable<std::expected<void, WsError>> WsClient::ping(std::string payload) {
  return write_op(impl_, Outgoing{Outgoing::Kind::Ping, std::move(payload)});
}

asio::awaitable<std::expected<void, WsError>> WsClient::close(std::uint16_t code, std::string reason) {
  // Completes when Beast's close operation has ended, not when the frame is out; by then the final
  // event is already queued for next().
  return write_op(impl_, Outgoing{Outgoing::Kind::Close, std::move(reason), code});
}

}  // namespace tavrin::net
