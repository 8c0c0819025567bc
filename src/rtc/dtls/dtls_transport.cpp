/*
 * Drives an OpenSSL DTLS session with two coroutines and a retransmission timer. The read loop
 * feeds each datagram to the session, which advances the handshake until it completes and then
 * decrypts and delivers application data. Output collects in the write BIO, and flush moves it to
 * a bounded queue that the write loop empties into the lower connection. Session, state and queue
 * are shared without a lock, so calls must run on the strand given to create. Failure, stop and a
 * close by the peer all wind down through finish.
 */
#include "rtc/dtls/dtls_transport.h"

#include "openssl/openssl_error.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tavrin::rtc {

namespace asio = boost::asio;

namespace {

// Datagrams waiting for the lower connection; beyond this the stack above is outrunning the
// network and send() refuses.
constexpr std::size_t kOutgoingQueue = 1024;
// Larger than any UDP payload, so a received datagram is not cut short.
constexpr std::size_t kMaxDatagram = 65536;

// Browsers offer ECDHE with ECDSA certificates; AEAD suites only.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

// Hex digits may differ in case between peers. The size test comes first because std::equal reads
// as many characters of b as a has. The casts matter because toupper is undefined for negative
// char values.
bool same_fingerprint(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Self-signed certificates have no chain to check; the fingerprint check after the handshake
// decides.
int accept_any_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

}  // namespace

// A definite local choice wins. Otherwise the remote side decides: active makes us the server, and
// passive or actpass makes us the client.
DtlsRole dtls_role(DtlsSetup local, DtlsSetup remote) noexcept {
  if (local == DtlsSetup::Active) return DtlsRole::Client;
  if (local == DtlsSetup::Passive) return DtlsRole::Server;
  return remote == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
}

DtlsTransport::DtlsTransport(asio::any_io_executor strand, std::shared_ptr<runtime::PacketConn> lower,
                             DtlsOptions options)
    : strand_(std::move(strand)), lower_(std::move(lower)), options_(std::move(options)), timer_(strand_) {}

DtlsTransport::~DtlsTransport() = default;

std::expected<std::shared_ptr<DtlsTransport>, std::string> DtlsTransport::create(
    asio::any_io_executor strand, std::shared_ptr<runtime::PacketConn> lower, const Certificate& certificate,
    DtlsOptions options) {
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(strand), std::move(lower), std::move(options)));
  auto fail = [] { return std::unexpected(openssl::error_text("create DTLS context")); };
  // OpenSSL's error queue is per thread, so an older entry could otherwise be reported as the
  // reason for a failure here.
  ERR_clear_error();
  t->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = t->ctx_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
      SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail();
  }
  // Without these flags a server would not ask the client for a certificate, and the fingerprint
  // check would have nothing to compare.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // The MTU is ours to set: the memory BIO cannot be asked for one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx, 1);

  t->ssl_.reset(SSL_new(ctx));
  if (!t->ssl_) return fail();
  t->read_bio_ = BIO_new(BIO_s_mem());
  t->write_bio_ = BIO_new(BIO_s_mem());
  // The session does not own the BIOs until SSL_set_bio, so they are freed by hand here. BIO_free
  // accepts null, which covers the case where only one allocation succeeded.
  if (t->read_bio_ == nullptr || t->write_bio_ == nullptr) {
    BIO_free(t->read_bio_);
    BIO_free(t->write_bio_);
    return fail();
  }
  // An empty memory BIO means "wait for more", not end of file.
  BIO_set_mem_eof_return(t->read_bio_, -1);
  BIO_set_mem_eof_return(t->write_bio_, -1);
  SSL_set_bio(t->ssl_.get(), t->read_bio_, t->write_bio_);
  SSL_set_mtu(t->ssl_.get(), t->options_.mtu);
  if (t->options_.role == DtlsRole::Client) {
    SSL_set_connect_state(t->ssl_.get());
  } else {
    SSL_set_accept_state(t->ssl_.get());
  }
  return t;
}

void DtlsTransport::start() {
  if (started_) return;
  started_ = true;
  set_state(TransportState::Connecting);
  auto [tx, rx] = runtime::make_channel<std::vector<std::uint8_t>>(kOutgoingQueue);
  // Must be set before the handshake begins: flush does nothing without a sender, and the
  // ClientHello would stay in the BIO.
  outgoing_.emplace(std::move(tx));
  auto self = shared_from_this();
  asio::co_spawn(strand_, write_loop(self, std::move(rx)), asio::detached);
  // Only the reader is tied to the stop signal. The writer ends by itself once the sender is gone
  // and the queue is empty.
  asio::co_spawn(strand_, read_loop(self), asio::bind_cancellation_slot(stop_reading_.slot(), asio::detached));
  // The client speaks first; a server's handshake starts with the first datagram it receives.
  if (options_.role == DtlsRole::Client) continue_handshake();
}

void DtlsTransport::stop() {
  // Before start there are no loops or queue to wind down, so only the state changes.
  if (!started_) {
    set_state(TransportState::Closed);
    return;
  }
  // This has to happen before finish, which drops the sender that flush needs to get the alert
  // out.
  if (state() == TransportState::Connected) {
    // RFC 6347 §4.1: close_notify tells the peer at once rather than after its timeouts.
    SSL_shutdown(ssl_.get());
    // An error left in the queue could make a later SSL call on this thread look failed.
    ERR_clear_error();
    flush();
  }
  set_state(TransportState::Closed);
  finish();
}

// Connected is set only after the fingerprint matched, so no application data leaves for an
// unverified peer. True means OpenSSL accepted the data, not that the peer received it.
bool DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (state() != TransportState::Connected || data.empty()) return false;
  const int ret = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  const auto r = openssl::classify(ssl_.get(), ret, "DTLS write");
  if (r.outcome != openssl::IoOutcome::Done) {
    if (r.outcome == openssl::IoOutcome::Failed) fail(r.error);
    return false;
  }
  flush();
  return true;
}

asio::awaitable<void> DtlsTransport::read_loop(std::shared_ptr<DtlsTransport> /*self: kept alive while it runs*/) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  while (state() == TransportState::Connecting || state() == TransportState::Connected) {
    auto got = co_await lower_->recv(buf);
    // The state can change while recv is suspended. Testing it before the result keeps a read
    // cancelled by stop from being reported as a failure.
    if (state() != TransportState::Connecting && state() != TransportState::Connected) break;
    if (!got) {
      fail(fmt::format("DTLS read: {}", got.error().display()));
      break;
    }
    on_datagram(std::span<const std::uint8_t>(buf.data(), *got));
  }
}

// Not cancelled on stop, so a close_notify queued just before finish is still sent.
asio::awaitable<void> DtlsTransport::write_loop(std::shared_ptr<DtlsTransport> /*self*/,
                                                runtime::Receiver<std::vector<std::uint8_t>> outgoing) {
  for (;;) {
    auto datagram = co_await outgoing.recv();
    if (!datagram) break;  // the sender is gone: stopped
    // A lost datagram is the same as one dropped on the way; DTLS and SCTP retransmit.
    (void)co_await lower_->send(*datagram);
  }
}

void DtlsTransport::on_datagram(std::span<const std::uint8_t> data) {
  // RFC 7983 §7: DTLS records start with a content type in 20..63; anything else on the
  // connection (STUN, stray bytes) is not ours.
  if (data.empty() || data[0] < 20 || data[0] > 63) return;
  BIO_write(read_bio_, data.data(), static_cast<int>(data.size()));
  if (!handshake_complete_) {
    continue_handshake();
  }
  // Tested again rather than in an else branch, because this datagram may have completed the
  // handshake and records may already be waiting behind it.
  if (handshake_complete_) read_application_data();
}

void DtlsTransport::continue_handshake() {
  const int ret = SSL_do_handshake(ssl_.get());
  const auto r = openssl::classify(ssl_.get(), ret, "DTLS handshake");
  // Comes before the switch because a failing outcome calls finish, after which a last flight or
  // alert could no longer be queued.
  flush();
  switch (r.outcome) {
    case openssl::IoOutcome::Done: handshake_done(); break;
    case openssl::IoOutcome::WantIo: arm_timer(); break;
    case openssl::IoOutcome::PeerClosed: fail("DTLS handshake: closed by the peer"); break;
    case openssl::IoOutcome::Failed: fail(r.error); break;
  }
}

void DtlsTransport::handshake_done() {
  timer_.cancel();
  // Means only that the DTLS exchange is over; acceptance of the peer is the Connected state set
  // below. After a mismatch that state is never reached, so read_application_data delivers
  // nothing.
  handshake_complete_ = true;
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl_.get()), X509_free);
  if (!peer) {
    fail("DTLS handshake: the peer sent no certificate");
    return;
  }
  if (!same_fingerprint(sha256_fingerprint(peer.get()), options_.remote_fingerprint)) {
    fail("certificate fingerprint mismatch");
    return;
  }
  set_state(TransportState::Connected);
}

void DtlsTransport::read_application_data() {
  // One buffer for the life of the transport: a fresh 64 KiB per datagram costs more than the
  // decryption.
  if (plain_.empty()) plain_.resize(kMaxDatagram);
  auto& buf = plain_;
  // One datagram can hold several records, so reading goes on until OpenSSL wants more input. The
  // state is tested each round because a receiver may stop the transport during deliver.
  while (state() == TransportState::Connected) {
    const int ret = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
    const auto r = openssl::classify(ssl_.get(), ret, "DTLS read");
    switch (r.outcome) {
      case openssl::IoOutcome::Done:
        // The span points into plain_, which the next read overwrites, so a receiver that needs
        // the bytes later must copy them.
        deliver(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(ret)));
        break;
      // SSL_read can itself produce output, such as a final flight repeated for a peer that lost
      // it.
      case openssl::IoOutcome::WantIo: flush(); return;
      case openssl::IoOutcome::PeerClosed:
        set_state(TransportState::Closed);
        finish();
        return;
      case openssl::IoOutcome::Failed: fail(r.error); return;
    }
  }
}

void DtlsTransport::flush() {
  while (outgoing_) {
    const auto pending = BIO_ctrl_pending(write_bio_);
    if (pending == 0) return;
    std::vector<std::uint8_t> datagram(pending);
    const int n = BIO_read(write_bio_, datagram.data(), static_cast<int>(datagram.size()));
    if (n <= 0) return;
    datagram.resize(static_cast<std::size_t>(n));
    (void)outgoing_->try_send(std::move(datagram));
  }
}

// Waits for the time OpenSSL has left on its own timer: 1 s and 500000 µs gives 1.5 s. Setting a
// new expiry cancels the earlier wait, so repeated calls do not pile up. The handler holds a weak
// pointer, so a pending wait does not keep the transport alive.
void DtlsTransport::arm_timer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return;
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->handshake_complete_ || self->state() != TransportState::Connecting) return;
    // RFC 6347 §4.2.4: retransmit the last flight; OpenSSL gives up after its retry limit.
    if (DTLSv1_handle_timeout(self->ssl_.get()) < 0) {
      self->fail(openssl::error_text("DTLS handshake timed out"));
      return;
    }
    self->flush();
    self->arm_timer();
  });
}

// The first ending wins: later errors neither replace the recorded reason nor turn a closed
// transport into a failed one. The reason is stored before the state changes, so whoever reacts to
// Failed can already read it.
void DtlsTransport::fail(std::string why) {
  if (state() == TransportState::Failed || state() == TransportState::Closed) return;
  failure_ = std::move(why);
  set_state(TransportState::Failed);
  finish();
}

// Callers set the final state first, so a read woken by the signal sees it and leaves quietly.
// Running this twice is harmless, as when stop follows a failure.
void DtlsTransport::finish() {
  timer_.cancel();
  stop_reading_.emit(asio::cancellation_type::terminal);
  outgoing_.reset();  // the writer sends what is queued, then ends
}

}  // namespace tavrin::rtc
