/*
 * Carries whole TURN messages over a TCP or TLS byte stream by cutting the stream into frames from
 * each frame's length field. connect_inner resolves, connects, optionally runs the TLS handshake,
 * then spawns one I/O task that owns the stream. A sent frame travels through a one-slot channel
 * to that task, which writes it and answers on the frame's own result channel; received frames
 * come back through a bounded channel, and their buffers return by another. The connection and the
 * task share a closed flag and a cancel token, so either side can end the other.
 */
#include "ice/turn_stream/turn_stream.h"

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "runtime/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>
#include <tuple>

namespace tavrin::ice::turn_stream {

namespace {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::ConnError;
using runtime::IoErrorKind;
using runtime::SocketAddr;
using runtime::use_tuple;

constexpr auto DNS_LIMIT = std::chrono::seconds(5);
constexpr auto CONNECT_LIMIT = std::chrono::seconds(5);
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
constexpr auto WRITE_LIMIT = std::chrono::seconds(10);
// Runs from the first byte of a frame, not from the start of the wait for one; see reader.
constexpr auto FRAME_LIMIT = std::chrono::seconds(10);
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(1);
// Once this many frames lie unread, the reader stops taking bytes from the socket, so a slow
// receiver holds the server back through TCP flow control instead of growing memory.
constexpr std::size_t INBOUND_FRAMES = 64;
// Frame buffers that receives hand back to the reader; a few cover a steady stream.
constexpr std::size_t SPARE_FRAMES = 4;
// The leading 9 is the length of the name after it: OpenSSL takes protocol lists with length
// prefixes and no terminator.
constexpr unsigned char ALPN[] = {9, 's', 't', 'u', 'n', '.', 't', 'u', 'r', 'n'};

ConnError err(IoErrorKind kind, std::string text) { return ConnError::io(kind, std::move(text)); }
ConnError closed_error() { return err(IoErrorKind::ConnectionAborted, "TURN stream is closed"); }
ConnError from_ec(const boost::system::error_code& ec) {
  // stream_truncated means that TCP ended without the TLS closing message; it is reported like a
  // plain end of stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return err(IoErrorKind::UnexpectedEof, "early eof");
  return runtime::IoError::from(ec);
}

// Either a plain TCP stream or TLS over it, used from the I/O task's strand only.
struct Stream {
  // Member order matters: tls refers to sock and tls_ctx, so it is declared last and destroyed
  // first. sock must also stay at its address once tls exists.
  tcp::socket sock;
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;

  // Completes only when b is full or on an error, so callers check the error code and need not
  // compare the count.
  template <typename Buffers>
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(const Buffers& b) {
    // One co_await per branch: g++ 12 mishandles a conditional expression of awaitables.
    if (tls) {
      auto [ec, n] = co_await asio::async_read(*tls, b, use_tuple);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await asio::async_read(sock, b, use_tuple);
    co_return std::pair{ec, n};
  }
  // Asio's composed write ends without an error when the stream takes no bytes at all; neither a
  // TCP socket nor a TLS stream does that for a non-empty buffer, but should one, it is said as
  // such, not as a broken pipe.
  asio::awaitable<std::optional<ConnError>> write(std::span<const std::uint8_t> b) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls) {
      std::tie(ec, n) = co_await asio::async_write(*tls, asio::buffer(b.data(), b.size()), use_tuple);
    } else {
      std::tie(ec, n) = co_await asio::async_write(sock, asio::buffer(b.data(), b.size()), use_tuple);
    }
    if (ec) co_return from_ec(ec);
    if (n != b.size()) co_return err(IoErrorKind::WriteZero, "failed to write whole buffer");
    co_return std::nullopt;
  }
};

// Hands one frame to the I/O task and waits until it is on the stream.
asio::awaitable<runtime::ConnResult<void>> write_frame(
    std::shared_ptr<runtime::Mutex<runtime::Sender<OutboundFrame>>> writer, std::vector<std::uint8_t> bytes) {
  // The lock stays held until the result is back, so one frame is in flight at a time and
  // concurrent senders wait here.
  auto tx = co_await writer->lock();
  if (!tx) co_return std::unexpected(closed_error());
  auto [done_tx, done_rx] = runtime::channel<runtime::ConnResult<void>>(1);
  // Named, not a temporary in the co_await: g++ 12 may destroy such a temporary twice.
  OutboundFrame frame{std::move(bytes), std::move(done_tx)};
  auto queued = co_await (*tx)->send(std::move(frame));
  if (!queued) co_return std::unexpected(closed_error());
  auto r = co_await done_rx.recv();
  // No value here means that the task ended and dropped the frame without answering it.
  if (!r) co_return std::unexpected(closed_error());
  co_return std::move(*r);
}

}  // namespace

// What the I/O task owns, kept apart from TurnStreamConn so that the task does not keep the
// connection alive: dropping the last connection pointer runs its destructor, which cancels the
// task.
struct TurnStreamConn::Shared {
  Stream stream;
  std::shared_ptr<std::atomic<bool>> closed;
  runtime::CancelToken token;
  std::optional<runtime::Receiver<std::vector<std::uint8_t>>> spare;

  void close() {
    closed->store(true);
    token.cancel();
  }

  // Turns the byte stream into frames until a read fails, a frame is invalid or the receiving end
  // is gone. A bad frame ends the connection because the stream has no marker from which to find
  // the next frame start.
  asio::awaitable<void> reader(runtime::Sender<InboundFrame> out) {
    for (;;) {
      std::array<std::uint8_t, 4> header{};
      // One byte is read alone and without a time limit, since a quiet connection may wait here
      // for as long as it likes. Only after it arrives does the limit for the rest of the frame
      // apply.
      auto [ec, n] = co_await stream.read(asio::buffer(header.data(), 1));
      if (ec) {
        close();
        InboundFrame failed = std::unexpected(from_ec(ec));
        (void)co_await out.send(std::move(failed));
        co_return;
      }
      auto rest = co_await runtime::with_timeout(FRAME_LIMIT, read_rest(header));
      // Two layers: an empty outer value is the timeout, an error inside it comes from read_rest.
      if (!rest || !*rest) {
        close();
        InboundFrame failed = std::unexpected(
            !rest ? err(IoErrorKind::TimedOut, "TURN stream frame assembly timed out") : (*rest).error());
        (void)co_await out.send(std::move(failed));
        co_return;
      }
      InboundFrame frame = std::move(**rest);
      auto queued = co_await out.send(std::move(frame));
      if (!queued) co_return;
    }
  }

  // Completes the header whose first byte the reader already holds, then reads the body. header is
  // the reader's local and must outlive this coroutine, which the co_await there ensures.
  asio::awaitable<runtime::ConnResult<std::vector<std::uint8_t>>> read_rest(std::array<std::uint8_t, 4>& header) {
    auto [ec, n] = co_await stream.read(asio::buffer(header.data() + 1, 3));
    if (ec) co_return std::unexpected(from_ec(ec));
    const auto len = frame_length(header);
    if (!len) co_return std::unexpected(err(IoErrorKind::InvalidData, "invalid TURN frame"));
    // A buffer a receive handed back keeps its capacity: once it has held the largest frame,
    // reading a frame allocates nothing.
    std::vector<std::uint8_t> frame;
    if (auto reused = spare->try_recv()) frame = std::move(*reused);
    // For ChannelData with length 5, padded is 12 and exact is 9: 4 header bytes are copied in, 8
    // are read, and the last resize drops the 3 padding bytes. The padding has to be read, or it
    // would be taken for the next header.
    frame.resize(len->padded);
    std::copy(header.begin(), header.end(), frame.begin());
    auto [ec2, n2] = co_await stream.read(asio::buffer(frame.data() + 4, len->padded - 4));
    if (ec2) co_return std::unexpected(from_ec(ec2));
    frame.resize(len->exact);
    co_return frame;
  }

  // Writes frames in queue order and answers each one on its done channel. It stops after the
  // first failure, as a partly written frame would leave the server out of step with the frame
  // boundaries.
  asio::awaitable<void> writer(runtime::Receiver<OutboundFrame> in) {
    for (;;) {
      auto item = co_await in.recv();
      if (!item) co_return;
      auto failure = co_await stream.write(item->bytes);
      runtime::ConnResult<void> result{};
      if (failure) {
        close();
        result = std::unexpected(std::move(*failure));
      }
      (void)co_await item->done.send(std::move(result));
      if (failure) co_return;
    }
  }

  // The reader and the writer share this task's strand, as a TLS stream needs.
  static asio::awaitable<void> run(std::shared_ptr<Shared> self, runtime::Sender<InboundFrame> out,
                                   runtime::Receiver<OutboundFrame> in) {
    (void)co_await runtime::race(self->reader(std::move(out)), self->writer(std::move(in)), self->token.cancelled());
    boost::system::error_code ignored;
    // The race is over, so no read or write is running on the TLS stream. The shutdown tells the
    // peer that the end is deliberate, and its limit keeps a silent peer from holding the task.
    if (self->stream.tls) {
      (void)co_await runtime::with_timeout(SHUTDOWN_LIMIT, [](Shared& s) -> asio::awaitable<void> {
        auto [ec] = co_await s.stream.tls->async_shutdown(use_tuple);
        (void)ec;
      }(*self));
    }
    // Errors are ignored because the socket may already have failed, which can be what ended the
    // race.
    self->stream.sock.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

asio::awaitable<runtime::ConnResult<std::shared_ptr<TurnStreamConn>>> TurnStreamConn::connect_inner(std::string host,
                                                                                                    std::uint16_t port,
                                                                                                    bool use_tls) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolved = co_await runtime::with_timeout(
      DNS_LIMIT, resolver.async_resolve(host, std::to_string(port), use_tuple));
  if (!resolved) co_return std::unexpected(err(IoErrorKind::TimedOut, "TURN DNS lookup timed out"));
  auto [rec, results] = *resolved;
  if (rec) co_return std::unexpected(ConnError(runtime::IoError::from(rec)));

  tcp::socket sock(ex);
  // Holds the error of the latest failed attempt; it stays empty when no address was IPv4, which
  // gives NotFound below.
  std::optional<ConnError> last;
  bool connected = false;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    if (!ep.address().is_v4()) continue;
    // Each attempt has its own socket, so one that timed out or failed leaves nothing behind for
    // the next address.
    tcp::socket attempt(ex);
    auto r = co_await runtime::with_timeout(CONNECT_LIMIT, attempt.async_connect(ep, use_tuple));
    if (!r) {
      last = err(IoErrorKind::TimedOut, fmt::format("TURN TCP connection to {}:{} timed out", ep.address().to_string(),
                                                   ep.port()));
      continue;
    }
    if (auto [ec] = *r; ec) {
      last = ConnError(runtime::IoError::from(ec));
      continue;
    }
    sock = std::move(attempt);
    connected = true;
    break;
  }
  if (!connected) co_return std::unexpected(last.value_or(err(IoErrorKind::NotFound, "TURN host has no IPv4 address")));

  boost::system::error_code ec;
  // Frames are often small, and without this TCP could hold one back while waiting for an
  // acknowledgement of earlier data.
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ConnError(runtime::IoError::from(ec)));
  const auto local = sock.local_endpoint(ec);
  if (ec) co_return std::unexpected(ConnError(runtime::IoError::from(ec)));
  const auto remote = sock.remote_endpoint(ec);
  if (ec) co_return std::unexpected(ConnError(runtime::IoError::from(ec)));

  // The socket moves into its final place before TLS is set up, because the TLS stream keeps a
  // reference to it.
  auto shared = std::shared_ptr<Shared>(new Shared{Stream{std::move(sock), nullptr, nullptr}, nullptr, {}, {}});
  if (use_tls) {
    auto& s = shared->stream;
    try {
      s.tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      co_return std::unexpected(err(IoErrorKind::Other, e.what()));
    }
    SSL_CTX* ctx = s.tls_ctx->native_handle();
    s.tls_ctx->set_default_verify_paths(ec);
    // The success values differ: SSL_CTX_set_min_proto_version returns 1, SSL_CTX_set_alpn_protos
    // returns 0.
    if (ec || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(ctx, ALPN, sizeof(ALPN)) != 0) {
      co_return std::unexpected(err(IoErrorKind::Other, "TLS set-up failed"));
    }
    s.tls_ctx->set_verify_mode(ssl::verify_peer);
    s.tls = std::make_unique<ssl::stream<tcp::socket&>>(s.sock, *s.tls_ctx);
    SSL* ssl_handle = s.tls->native_handle();
    // Parsing only decides whether host is an address literal, which is matched against the
    // certificate's IP entries, or a DNS name.
    boost::system::error_code ip_ec;
    (void)asio::ip::make_address(host, ip_ec);
    bool named = false;
    if (!ip_ec) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) == 1;
    } else {
      // SNI (never for an address literal, RFC 6066 §3) and the name the certificate must carry.
      named = SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(host.c_str())) == 1 &&
              SSL_set1_host(ssl_handle, host.c_str()) == 1;
    }
    if (!named) co_return std::unexpected(err(IoErrorKind::Other, "TLS set-up failed"));
    auto hs = co_await runtime::with_timeout(HANDSHAKE_LIMIT, s.tls->async_handshake(ssl::stream_base::client, use_tuple));
    if (!hs) co_return std::unexpected(err(IoErrorKind::TimedOut, "TURN TLS handshake timed out"));
    if (auto [hec] = *hs; hec) {
      // A failed chain or name check leaves its reason here, which says more than the general
      // handshake error.
      const long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) {
        co_return std::unexpected(err(IoErrorKind::Other, fmt::format("TLS handshake failed: certificate verify failed ({})",
                                                                      X509_verify_cert_error_string(verify))));
      }
      co_return std::unexpected(err(IoErrorKind::Other, fmt::format("TLS handshake failed: {}", hec.message())));
    }
  }

  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<TurnStreamConn> conn(new TurnStreamConn());
  conn->local_addr_ = SocketAddr{local.address(), local.port()};
  conn->server_addr_ = SocketAddr{remote.address(), remote.port()};
  // The task gets the connection's own flag, so a stream failure shows in is_closed and makes
  // later sends fail at once.
  shared->closed = conn->closed_;
  shared->token = conn->cancel_token_;
  auto [in_tx, in_rx] = runtime::channel<InboundFrame>(INBOUND_FRAMES);
  auto [spare_tx, spare_rx] = runtime::channel<std::vector<std::uint8_t>>(SPARE_FRAMES);
  shared->spare.emplace(std::move(spare_rx));
  conn->spare_ = std::move(spare_tx);
  auto [out_tx, out_rx] = runtime::channel<OutboundFrame>(1);
  conn->reader_ = std::make_shared<runtime::Mutex<runtime::Receiver<InboundFrame>>>(std::move(in_rx));
  conn->writer_ = std::make_shared<runtime::Mutex<runtime::Sender<OutboundFrame>>>(std::move(out_tx));
  // Comes last, as the task uses the flag, the token and the spare channel from its first step on.
  // The shared pointer keeps the stream alive until the task ends.
  runtime::spawn(Shared::run(shared, std::move(in_tx), std::move(out_rx)));
  co_return conn;
}

TurnStreamConn::~TurnStreamConn() { mark_closed(); }

// May be called repeatedly. The flag stops new sends, the token wakes waiting calls and ends the
// I/O task.
void TurnStreamConn::mark_closed() {
  closed_->store(true);
  cancel_token_.cancel();
}

asio::awaitable<runtime::ConnResult<void>> TurnStreamConn::connect(SocketAddr) {
  co_return std::unexpected(err(IoErrorKind::Unsupported, "already connected"));
}

asio::awaitable<runtime::ConnResult<std::size_t>> TurnStreamConn::recv(std::span<std::uint8_t> buf) {
  auto got = co_await runtime::race(cancel_token_.cancelled(), [](TurnStreamConn& self) -> asio::awaitable<InboundFrame> {
    auto rx = co_await self.reader_->lock();
    if (!rx) co_return std::unexpected(closed_error());
    auto frame = co_await (*rx)->recv();
    if (!frame) co_return std::unexpected(closed_error());
    co_return std::move(*frame);
  }(*this));
  if (got.index() == 0) co_return std::unexpected(closed_error());
  auto& frame = std::get<1>(got);
  if (!frame) co_return std::unexpected(frame.error());
  // The frame has already left the channel and cannot be put back, so the connection is closed
  // rather than losing a message unnoticed.
  if (frame->size() > buf.size()) {
    mark_closed();
    co_return std::unexpected(err(IoErrorKind::InvalidInput, "TURN receive buffer is too small"));
  }
  std::copy(frame->begin(), frame->end(), buf.begin());
  // Taken before the buffer is moved away below.
  const std::size_t size = frame->size();
  // Full (the reader is behind on taking them) or closed: this one is simply freed.
  (void)spare_->try_send(std::move(*frame));
  co_return size;
}

asio::awaitable<runtime::ConnResult<std::pair<std::size_t, SocketAddr>>> TurnStreamConn::recv_from(
    std::span<std::uint8_t> buf) {
  auto n = co_await recv(buf);
  if (!n) co_return std::unexpected(n.error());
  co_return std::pair{*n, server_addr_};
}

asio::awaitable<runtime::ConnResult<std::size_t>> TurnStreamConn::send(std::span<const std::uint8_t> data) {
  if (closed_->load()) co_return std::unexpected(closed_error());
  if (data.size() < 4) co_return std::unexpected(err(IoErrorKind::InvalidData, "TURN frame is shorter than its header"));
  const auto len = frame_length(data);
  if (!len) co_return std::unexpected(err(IoErrorKind::InvalidData, "invalid TURN frame prefix or length"));
  // Both forms are accepted: for length 5 the caller may pass 9 bytes or the padded 12, but not 10
  // or 11.
  if (data.size() != len->exact && data.size() != len->padded) {
    co_return std::unexpected(err(IoErrorKind::InvalidData, "TURN frame length does not match its header"));
  }
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  bytes.resize(len->padded, 0);
  // The limit covers the wait for other senders and for the queue as well as the write itself.
  auto raced = co_await runtime::race(cancel_token_.cancelled(),
                                      runtime::with_timeout(WRITE_LIMIT, write_frame(writer_, std::move(bytes))));
  if (raced.index() == 0) co_return std::unexpected(closed_error());
  auto& timed = std::get<1>(raced);
  if (!timed) {
    // Part of the frame may already be on the stream, so nothing more can be sent after it in
    // step.
    mark_closed();
    co_return std::unexpected(err(IoErrorKind::TimedOut, "TURN stream write timed out"));
  }
  if (!*timed) {
    mark_closed();
    co_return std::unexpected(timed->error());
  }
  // Counts the caller's bytes, not the padding: 9 bytes in give 9, though 12 went out.
  co_return data.size();
}

asio::awaitable<runtime::ConnResult<std::size_t>> TurnStreamConn::send_to(std::span<const std::uint8_t> data,
                                                                         SocketAddr target) {
  if (target != server_addr_) {
    co_return std::unexpected(err(IoErrorKind::InvalidInput, "TURN stream target differs from the connected server"));
  }
  co_return co_await send(data);
}

asio::awaitable<runtime::ConnResult<void>> TurnStreamConn::close() {
  mark_closed();
  co_return runtime::ConnResult<void>{};
}

}  // namespace tavrin::ice::turn_stream
