/*
 * Plays the server side of a WebSocket conversation from a script, then echoes. One coroutine per
 * connection reads the upgrade request, adds a record to the shared State and copies the current
 * steps, so script() must run before the client connects. A step either falls through to the next
 * one or ends the connection itself; when the steps run out, the echo loop takes over. Test
 * threads and connections meet in State under its mutex, and every change to the records wakes
 * wait_until().
 */
#include "tests/support/fake_ws_server.h"

#include "runtime/use_tuple.h"
#include "tests/support/server_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
using runtime::use_tuple;
}

struct FakeWsServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WsStep> steps;                    // guarded by mutex
  std::vector<WsConnectionRecord> connections;  // guarded by mutex

  // Changes one record under the lock and wakes the waiters. Records are appended and never
  // removed, so an index stays good, while a reference kept between calls could dangle once the
  // vector grows. `f` runs with the mutex held and must not call update() itself.
  template <typename F>
  void update(std::size_t index, F&& f) {
    std::lock_guard lock(mutex);
    f(connections[index]);
    changed.notify_all();
  }
};

namespace {

asio::awaitable<void> serve_ws(std::shared_ptr<FakeWsServer::State> state, net::stream::AnyStream& next) {
  beast::flat_buffer buffer;
  // Through a parser, as the HTTP fake reads: one read operation for all of them.
  http::request_parser<http::string_body> parser;
  auto [rec, n] = co_await http::async_read(next, buffer, parser, use_tuple);
  (void)n;
  // A connection that fails here, or asks for no upgrade, leaves no record at all.
  if (rec) co_return;
  http::request<http::string_body> req = parser.release();
  if (!websocket::is_upgrade(req)) co_return;

  RecordedRequest upgrade;
  upgrade.method = std::string(req.method_string());
  upgrade.target = std::string(req.target());
  // "/media?x=1" splits into "/media" and "x=1"; without a '?', the npos from find() makes
  // substr() take the whole target as the path.
  const auto q = upgrade.target.find('?');
  upgrade.path = upgrade.target.substr(0, q);
  upgrade.query = q == std::string::npos ? std::string() : upgrade.target.substr(q + 1);
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    upgrade.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  std::size_t index = 0;
  std::vector<WsStep> steps;
  {
    // Index and record are made under one lock, so two connections cannot claim the same slot. The
    // steps are copied, so a later script() leaves this connection alone. The record is visible
    // before the handshake is answered; if the accept fails, its `ended` stays false.
    std::lock_guard lock(state->mutex);
    index = state->connections.size();
    state->connections.push_back(WsConnectionRecord{std::move(upgrade), {}, {}, std::nullopt, false});
    steps = state->steps;
    state->changed.notify_all();
  }

  // Without permessage-deflate, as the clients offer none.
  websocket::stream<net::stream::AnyStream&, false> ws(next);
  // Beast calls this from within a read, so pongs are recorded once the echo loop is reading,
  // after the scripted steps. The payload view is valid only during the call, hence the copy.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      state->update(index, [&](WsConnectionRecord& r) { r.pongs.emplace_back(payload); });
  });
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) co_return;

  auto finish = [&] { state->update(index, [](WsConnectionRecord& r) { r.ended = true; }); };
  for (const auto& step : steps) {
    boost::system::error_code ec;
    switch (step.kind) {
      case WsStep::Kind::Text:
      case WsStep::Kind::Binary: {
        ws.text(step.kind == WsStep::Kind::Text);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(step.data), use_tuple);
        (void)wn;
        ec = wec;
        break;
      }
      case WsStep::Kind::Ping: {
        // Named, never a temporary of the co_await expression: g++ 12 can end its life too early.
        const websocket::ping_data payload(step.data);
        auto [pec] = co_await ws.async_ping(payload, use_tuple);
        ec = pec;
        break;
      }
      case WsStep::Kind::Close: {
        const websocket::close_reason reason(static_cast<websocket::close_code>(step.code), step.data);
        // The peer's answer is not recorded: `close_code` is filled in by the echo loop alone.
        co_await ws.async_close(reason, use_tuple);
        finish();
        co_return;
      }
      case WsStep::Kind::CloseThenDrop:
      case WsStep::Kind::AnswerCloseThenDrop: {
        // Written and read below the WebSocket layer, which would end with a TLS shutdown.
        const std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(step.code >> 8),
                                                static_cast<std::uint8_t>(step.code)};
        std::array<std::uint8_t, 256> reply{};
        // The two kinds differ in order: one waits for bytes from the client before sending its
        // close frame, the other sends first and then waits. The bytes are not examined, and
        // errors are ignored because the socket is closed next either way.
        if (step.kind == WsStep::Kind::AnswerCloseThenDrop)
          co_await next.async_read_some(asio::buffer(reply), use_tuple);
        co_await asio::async_write(next, asio::buffer(frame), use_tuple);
        if (step.kind == WsStep::Kind::CloseThenDrop) co_await next.async_read_some(asio::buffer(reply), use_tuple);
        next.layer().close();
        finish();
        co_return;
      }
      case WsStep::Kind::Paced: {
        ws.binary(true);
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer clock(executor);
        // Due times build on the previous due time, not on when a write finished, so delays don't
        // add up and late messages go out at once. 2500 bytes with chunk 1000 every 20 ms give
        // 1000, 1000 and 500 bytes, due at 0, 20 and 40 ms. `chunk` must be above zero, or `at`
        // would never move.
        auto due = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < step.data.size() && !ec; at += step.chunk) {
          clock.expires_at(due);
          co_await clock.async_wait(use_tuple);
          due += step.every;
          const std::size_t length = std::min(step.chunk, step.data.size() - at);
          auto [wec, wn] = co_await ws.async_write(asio::buffer(step.data.data() + at, length), use_tuple);
          (void)wn;
          ec = wec;
        }
        break;
      }
      case WsStep::Kind::Stall: {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer forever(executor, std::chrono::hours(24));
        co_await forever.async_wait(use_tuple);
        finish();
        co_return;
      }
    }
    if (ec) {
      finish();
      co_return;
    }
  }
  beast::flat_buffer in;
  for (;;) {
    auto [ec, got] = co_await ws.async_read(in, use_tuple);
    (void)got;
    if (ec) {
      // Set only after a proper close from the peer; a dropped connection leaves `close_code`
      // empty, so a test can tell the two apart.
      if (ec == websocket::error::closed) {
        const auto code = static_cast<std::uint16_t>(ws.reason().code);
        state->update(index, [code](WsConnectionRecord& r) { r.close_code = code; });
      }
      finish();
      co_return;
    }
    const bool text = ws.got_text();
    std::string data(static_cast<const char*>(in.data().data()), in.size());
    in.consume(in.size());
    // Recorded before the echo is written, so a client that has its echo back will find the
    // message in the record.
    state->update(index, [&](WsConnectionRecord& r) { r.messages.push_back({text, data}); });
    ws.text(text);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(data), use_tuple);
    (void)wn;
    if (wec) {
      finish();
      co_return;
    }
  }
}

}  // namespace

FakeWsServer::FakeWsServer(std::optional<ServerCertificate> tls)
    : state_(std::make_shared<State>()), secure_(tls.has_value()), server_(std::make_unique<ServerThread>(tls)) {
  // The handler shares ownership of the state but holds the ServerThread by plain pointer, which
  // the destructor's stop() precedes the freeing of. `connection` stays in this coroutine's frame
  // because serve_ws() uses its stream by reference.
  server_->start([state = state_, server = server_.get()](tcp::socket socket) -> asio::awaitable<void> {
    auto connection = co_await server->open(std::move(socket));
    if (!connection) co_return;
    co_await serve_ws(state, connection->stream);
  });
}

FakeWsServer::~FakeWsServer() { server_->stop(); }

std::uint16_t FakeWsServer::port() const noexcept { return server_->port(); }

std::string FakeWsServer::url(std::string_view path) const {
  return secure_ ? fmt::format("wss://localhost:{}{}", port(), path) : fmt::format("ws://127.0.0.1:{}{}", port(), path);
}

void FakeWsServer::script(std::vector<WsStep> steps) {
  std::lock_guard lock(state_->mutex);
  state_->steps = std::move(steps);
}

std::vector<WsConnectionRecord> FakeWsServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// `done` is tried before any waiting and again after each wake-up, with the mutex held: it must
// look only at its argument, since calling connections() from it would deadlock.
bool FakeWsServer::wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->connections); });
}

}  // namespace tavrin::testing
