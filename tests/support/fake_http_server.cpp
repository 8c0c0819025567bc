/*
 * Answers HTTP requests on a server thread with replies that tests set up from their own threads.
 * Each connection runs serve_requests, which parses a request, lets State::record_and_pick log it
 * and choose the reply, waits out the delay and the gate, then writes, and repeats while the
 * connection is kept alive. The mutex in State guards the reply tables and the log between the two
 * sides, and its condition variable wakes wait_for_requests whenever a request is logged.
 */
#include "tests/support/fake_http_server.h"

#include "runtime/use_tuple.h"
#include "tests/support/server_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
using runtime::use_tuple;

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}
}  // namespace

// The comparison is exact: "Content-Type" finds nothing, while "content-type" matches the name
// serve_requests stored.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

FakeReply FakeReply::json(std::uint16_t status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeReply FakeReply::text(std::uint16_t status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

struct FakeHttpServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> scripts;  // guarded by mutex
  std::map<std::pair<std::string, std::string>, FakeHttpServer::Handler> handlers;  // guarded by mutex
  std::vector<RecordedRequest> requests;                                          // guarded by mutex

  // The handler is copied under the lock but run without it, so it may itself call script() or
  // requests() without deadlocking. The request is logged only after the handler returns, so a
  // handler that calls requests() doesn't find the current one there.
  FakeReply record_and_pick(RecordedRequest r) {
    FakeHttpServer::Handler handler;
    {
      std::lock_guard lock(mutex);
      auto h = handlers.find({r.method, r.path});
      if (h != handlers.end()) handler = h->second;
    }
    if (handler) {
      FakeReply reply = handler(r);
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
      changed.notify_all();
      return reply;
    }
    std::lock_guard lock(mutex);
    // The lookup has to come before the push, which moves away the method and path used as its
    // key.
    auto it = scripts.find({r.method, r.path});
    requests.push_back(std::move(r));
    changed.notify_all();
    if (it == scripts.end() || it->second.empty()) return FakeReply{404, {}, {}, {}, {}};
    // The last reply is copied and stays queued: with A and B scripted, requests get A, B, B and
    // so on.
    if (it->second.size() == 1) return it->second.front();
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
};

namespace {

asio::awaitable<void> serve_requests(std::shared_ptr<FakeHttpServer::State> state, net::stream::AnyStream& stream,
                                     std::optional<std::string> server_name) {
  // Kept across requests, since a read may take in bytes of the next request that the following
  // parser needs.
  beast::flat_buffer buffer;
  for (;;) {
    // Bodies up to 64 MiB: the parser's own limit (1 MiB) is below what uploads may send.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)n;
    // A client that closes its connection ends up here too, as does a body over the limit; neither
    // is recorded or answered.
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    const auto q = rec.target.find('?');
    // Without a "?" q is npos and substr takes the whole target. "/a?b=1" gives path "/a" and
    // query "b=1", so scripts are looked up without the query.
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
    for (const auto& field : req) rec.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    rec.server_name = server_name;
    const bool keep_alive = req.keep_alive();
    FakeReply reply = state->record_and_pick(std::move(rec));

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(use_tuple);
    }
    // A gate is polled: it is opened from test threads, and the poll keeps it free of any
    // hand-over between the threads.
    while (reply.gate && !reply.gate->is_open()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(use_tuple);
    }
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    // Has to follow the body, as it works out Content-Length from it; the client needs that to
    // find the end of a reply on a connection that stays open.
    res.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
    (void)written;
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace

// The coroutine reaches state and server through the lambda object, not through copies in its own
// frame, so that object has to outlive the coroutines started from it.
FakeHttpServer::FakeHttpServer(std::optional<ServerCertificate> tls)
    : state_(std::make_shared<State>()), secure_(tls.has_value()), server_(std::make_unique<ServerThread>(tls)) {
  server_->start([state = state_, server = server_.get()](tcp::socket socket) -> asio::awaitable<void> {
    auto connection = co_await server->open(std::move(socket));
    if (!connection) co_return;
    co_await serve_requests(state, connection->stream, std::move(connection->server_name));
  });
}

FakeHttpServer::~FakeHttpServer() { server_->stop(); }

std::uint16_t FakeHttpServer::port() const noexcept { return server_->port(); }

std::string FakeHttpServer::base_url() const {
  return secure_ ? fmt::format("https://localhost:{}", port()) : fmt::format("http://127.0.0.1:{}", port());
}

// Adds to the end of the queue. If only a lasting reply A is left and B is scripted, the next
// request still gets A, and B follows from then on.
void FakeHttpServer::script(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// Unlike script(), a second call for the same method and path replaces the first.
void FakeHttpServer::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
  state_->handlers.clear();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// The condition is tested before waiting, so requests that came earlier count too. Nothing removes
// logged requests, not even clear_scripts(), so count is a total since construction: to await one
// more after two, pass 3.
bool FakeHttpServer::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

}  // namespace tavrin::testing
