/*
 * Sends one HTTP request over a fresh connection and returns the reply or a typed error. send
 * checks the request with prepare, then starts run_exchange on a strand of its own and waits for
 * its result through a oneshot channel. run_exchange resolves, connects, does the TLS handshake if
 * needed, and leaves the HTTP part to write_and_read. When the wait ends early, send posts a close
 * to the strand and returns at once, while the exchange ends by itself.
 */
#include "net/http_client.h"

#include "net/stream/any_stream.h"
#include "net/tls.h"
#include "net/url.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>


namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using stream::AnyStream;

// Shared by the copies of a client and by its running exchanges, which hold it by shared_ptr. The
// options and the TLS context therefore outlive the client handle for as long as an exchange uses
// them.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
};

namespace {

using Result = std::expected<HttpResponse, HttpError>;
using runtime::use_tuple;

http::verb verb_of(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return http::verb::get;
    case HttpMethod::Post: return http::verb::post;
    case HttpMethod::Put: return http::verb::put;
    case HttpMethod::Patch: return http::verb::patch;
    case HttpMethod::Delete: return http::verb::delete_;
    case HttpMethod::Head: return http::verb::head;
  }
  // Reached only by a value outside the enumerators; the switch itself has no default.
  return http::verb::get;
}

// One exchange's connection, used on its strand only. close() is how a time limit or an
// abort ends whatever the exchange waits on. Plain or TLS, the exchange itself runs over the
// erased stream: Beast's HTTP operations are compiled once.
struct Exchange {
  // The resolver and the stream are built from the strand member, so it must stay declared before
  // them. A null tls selects the plain layer.
  explicit Exchange(asio::any_io_executor ex, asio::ssl::context* tls)
      : strand(std::move(ex)),
        resolver(strand),
        stream(tls ? stream::tls_layer(strand, *tls) : stream::plain_layer(strand)) {}
  void close() {
    closed = true;
    // Two steps, because a name lookup waits on the resolver, whereas connect, handshake, reads
    // and writes wait on the socket.
    resolver.cancel();
    stream.layer().close();
  }
  asio::any_io_executor strand;
  tcp::resolver resolver;
  AnyStream stream;
  bool closed = false;
};

// The request in wire form with what the connection needs. It must stay in place while the message
// is written, since Beast's write refers to it and does not copy it. The url is kept for error
// texts.
struct Prepared {
  Endpoint endpoint;
  http::request<http::string_body> message;
  std::string url;
};

// Does no I/O: whatever is wrong with the request itself comes back as a builder error before a
// connection is tried.
std::expected<Prepared, HttpError> prepare(const HttpRequest& request, const HttpClientOptions& options) {
  auto endpoint = parse_endpoint(request.url);
  if (!endpoint) return std::unexpected(HttpError::builder(endpoint.error()));
  if (endpoint->scheme != Scheme::Http && endpoint->scheme != Scheme::Https)
    return std::unexpected(HttpError::builder("URL scheme is not supported"));
  Prepared p{std::move(*endpoint), {}, request.url};
  p.message.method(verb_of(request.method));
  p.message.target(p.endpoint.target);
  p.message.version(11);
  p.message.set(http::field::host, p.endpoint.host_header());
  p.message.set(http::field::user_agent, options.user_agent);
  p.message.set(http::field::accept, "*/*");
  for (const auto& h : request.headers) {
    // Names and values are checked before they enter the message, since a line break inside a
    // value would start a new header line. insert, unlike set, keeps an earlier field of the same
    // name, so a header may be repeated.
    if (!valid_header_name(h.name)) return std::unexpected(HttpError::builder("invalid header name"));
    if (!valid_header_value(h.value)) return std::unexpected(HttpError::builder("invalid header value"));
    p.message.insert(h.name, h.value);
  }
  // prepare_payload derives the length header from the body, so the body is assigned first. A POST
  // with an empty body still announces a length of 0, while a GET without a body skips this step.
  if (!request.body.empty() || request.method == HttpMethod::Post || request.method == HttpMethod::Put ||
      request.method == HttpMethod::Patch) {
    p.message.body() = request.body;
    p.message.prepare_payload();
  }
  return p;
}

// Serves both plain and TLS streams. Failures up to the end of the reply's header are of kind
// Request, later ones of kind Body, so a caller can tell whether a reply had begun.
asio::awaitable<Result> write_and_read(AnyStream& stream, Prepared& p, const HttpClientOptions& options,
                                       const BodyObserver& observer) {
  auto [wec, written] = co_await http::async_write(stream, p.message, use_tuple);
  (void)written;
  if (wec) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Request, p.url, wec.message()));
  // Both read loops must share this buffer: a read for the header may already bring in the first
  // bytes of the body, and they wait here for the second loop.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_body_bytes);
  // A reply to HEAD may announce a length yet carries no body; without the skip the parser would
  // wait for bytes that do not come.
  if (p.message.method() == http::verb::head) parser.skip(true);
  // Header and body are read in the steps Beast's whole reads take (one operation compiled, not
  // three), with the parser as eager as those would make it.
  parser.eager(false);
  boost::system::error_code hec;
  while (!hec && !parser.is_header_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    (void)n;
    hec = ec;
  }
  if (hec) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Request, p.url, hec.message()));
  const bool observed = observer.started || observer.chunk;
  if (observer.started) {
    // A chunked reply has no announced length, so the observer gets nullopt.
    const auto length = parser.content_length();
    observer.started(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  // With nobody watching, the parser may take in as much as it can at a time. An observed reply
  // stays in small steps, so that progress is told piece by piece.
  if (!observed) parser.eager(true);
  boost::system::error_code bec;
  std::size_t seen = 0;
  while (!bec && !parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    (void)n;
    bec = ec;
    if (bec || !observer.chunk) continue;
    // The body string only grows, so the difference is the new piece: from 1000 to 1500 bytes
    // reports 500. A step that parses only chunk framing adds nothing and is not reported.
    const std::size_t now = parser.get().body().size();
    if (now > seen) observer.chunk(now - seen);
    seen = now;
  }
  if (bec) {
    if (bec == http::error::body_limit) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Body, p.url, "body too large"));
    co_return std::unexpected(HttpError::with_url(HttpError::Kind::Body, p.url, bec.message()));
  }
  auto message = parser.release();
  std::vector<HttpHeader> headers;
  for (const auto& field : message) {
    headers.push_back({std::string(field.name_string()), std::string(field.value()), false});
  }
  co_return HttpResponse(static_cast<std::uint16_t>(message.result_int()), std::move(headers),
                         std::move(message.body()));
}

// Parameters are taken by value because this coroutine may outlive the send call that started it.
// Each stage has its own error kind: Connect for lookup and connect, Tls for set-up and handshake.
asio::awaitable<Result> run_exchange(std::shared_ptr<Exchange> ex, Prepared p,
                                     std::shared_ptr<const HttpClient::Impl> impl, BodyObserver observer) {
  const std::string port = std::to_string(p.endpoint.port);
  auto [rec, results] = co_await ex->resolver.async_resolve(p.endpoint.host, port, use_tuple);
  if (rec) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Connect, p.url, "name resolution failed"));
  tcp::socket& socket = ex->stream.layer().socket();
  // Tries the resolved addresses in turn until one accepts; an error comes back only if none does.
  auto [cec, connected] = co_await asio::async_connect(socket, results, use_tuple);
  (void)connected;
  if (cec) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Connect, p.url, cec.message()));
  boost::system::error_code ignored;
  // Small writes go out without waiting to be merged. A failure here is ignored, as the connection
  // works without the option.
  socket.set_option(tcp::no_delay(true), ignored);
  if (!p.endpoint.secure()) co_return co_await write_and_read(ex->stream, p, impl->options, observer);

  SSL* ssl = ex->stream.layer().tls_session();
  // Must come before the handshake, which uses the host set on the session. A literal address is
  // told apart from a name because the two are checked against different certificate entries.
  if (!detail::prepare_client_ssl(ssl, p.endpoint.host, p.endpoint.host_is_ip))
    co_return std::unexpected(HttpError::with_url(HttpError::Kind::Tls, p.url, "TLS set-up failed"));
  auto [hec] = co_await ex->stream.async_handshake(beast::role_type::client, use_tuple);
  if (hec) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Tls, p.url, detail::tls_failure_text(ssl, hec)));
  auto result = co_await write_and_read(ex->stream, p, impl->options, observer);
  // No close_notify exchange: the body has been read to its end, and a peer that does not
  // answer the shutdown must not hold the caller.
  co_return result;
}

}  // namespace

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
  auto tls = detail::make_client_tls(options.extra_root_certificates, options.system_roots);
  if (!tls) return std::unexpected(HttpError::builder(tls.error()));
  auto impl = std::make_shared<Impl>();
  // Moved only after make_client_tls has read the certificates from it.
  impl->options = std::move(options);
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // Empty callbacks make write_and_read treat the reply as unobserved.
  BodyObserver none;
  co_return co_await send(std::move(request), std::move(none));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request,
                                                                         BodyObserver observer) const {
  auto prepared = prepare(request, impl_->options);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Copied out now, because *prepared is moved into the exchange below while the error paths still
  // need the URL.
  const std::string url = prepared->url;
  const bool secure = prepared->endpoint.secure();

  auto executor = co_await asio::this_coro::executor;
  // A strand per exchange lets requests run side by side, while the steps of one exchange and its
  // close never overlap.
  auto ex = std::make_shared<Exchange>(asio::make_strand(executor), secure ? impl_->tls.get() : nullptr);
  // The exchange runs as a coroutine of its own, so that a time limit or an abort of the caller
  // never cancels a Beast operation halfway: it closes the socket and the exchange winds down.
  auto [tx, rx] = runtime::oneshot<Result>();
  asio::co_spawn(ex->strand, run_exchange(ex, std::move(*prepared), impl_, std::move(observer)),
                 [tx = std::move(tx)](std::exception_ptr e, Result r) mutable {
                   // An exception from the exchange becomes an ordinary error, so the waiting
                   // caller still receives a result.
                   if (e) r = std::unexpected(HttpError::builder("request failed"));
                   (void)std::move(tx).send(std::move(r));
                 });
  // Posted because the caller is not on the exchange's strand. The inner lambda copies the
  // shared_ptr, keeping the exchange alive until the close has run, even if send has returned.
  auto close_exchange = [&ex] { asio::post(ex->strand, [ex] { ex->close(); }); };

  if (impl_->options.total_timeout) {
    // Three layers to unwrap: got says whether the wait finished in time, *got whether the channel
    // delivered anything, and **got is the reply or the exchange's own error.
    auto got = co_await runtime::with_timeout(*impl_->options.total_timeout, rx.recv());
    if (!got) {
      close_exchange();
      if (got.error() == runtime::Errc::TimedOut)
        co_return std::unexpected(HttpError::with_url(HttpError::Kind::Timeout, url, {}));
      co_return std::unexpected(HttpError::with_url(HttpError::Kind::Aborted, url, {}));
    }
    if (!*got) co_return std::unexpected(HttpError::with_url(HttpError::Kind::Aborted, url, {}));
    co_return std::move(**got);
  }
  auto got = co_await rx.recv();
  if (!got) {
    close_exchange();
    co_return std::unexpected(HttpError::with_url(HttpError::Kind::Aborted, url, {}));
  }
  co_return std::move(*got);
}

}  // namespace tavrin::net
