#pragma once

// DTLS 1.2 (RFC 6347) over a connected packet connection, for the data-channel stack. OpenSSL
// runs on a memory BIO pair: datagrams read from the connection are written into the read BIO,
// what OpenSSL writes is drained after each call and sent as one datagram. Retransmission timers
// run on the transport's strand.
//
// RFC 8827 §6.5: the peer's certificate is self-signed and identified only by the SHA-256
// fingerprint from its session description; a handshake with any other certificate fails.

#include "rtc/dtls/certificate.h"
#include "rtc/sdp/session_description.h"
#include "rtc/transport/transport.h"
#include "runtime/channel.h"
#include "runtime/packet_conn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::rtc {

enum class DtlsRole : std::uint8_t { Client, Server };

// RFC 8842 §5: "active" starts the handshake. `remote` is what the peer answered to our
// actpass offer (or offered to our answer).
DtlsRole dtls_role(DtlsSetup local, DtlsSetup remote) noexcept;

struct DtlsOptions {
  static constexpr int default_mtu = 1200;

  DtlsRole role = DtlsRole::Client;
  std::string remote_fingerprint;  // as a=fingerprint:sha-256 gives it
  int mtu = default_mtu;
};

class DtlsTransport final : public Transport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  // Error: "create DTLS context: {reason}".
  static std::expected<std::shared_ptr<DtlsTransport>, std::string> create(
      boost::asio::any_io_executor strand, std::shared_ptr<runtime::PacketConn> lower, const Certificate& certificate,
      DtlsOptions options);
  ~DtlsTransport() override;

  void start() override;
  void stop() override;
  bool send(std::span<const std::uint8_t> data) override;

  // Why the state became Failed: "certificate fingerprint mismatch", an OpenSSL reason, ...
  const std::string& failure() const noexcept { return failure_; }

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };
  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  };

  DtlsTransport(boost::asio::any_io_executor strand, std::shared_ptr<runtime::PacketConn> lower, DtlsOptions options);

  boost::asio::awaitable<void> read_loop(std::shared_ptr<DtlsTransport> self);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<DtlsTransport> self,
                                          runtime::Receiver<std::vector<std::uint8_t>> outgoing);
  void on_datagram(std::span<const std::uint8_t> data);
  void continue_handshake();
  void read_application_data();
  void handshake_done();
  void flush();
  void arm_timer();
  void fail(std::string why);
  void finish();

  boost::asio::any_io_executor strand_;
  std::shared_ptr<runtime::PacketConn> lower_;
  DtlsOptions options_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* read_bio_ = nullptr;   // owned by ssl_
  BIO* write_bio_ = nullptr;  // owned by ssl_
  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal stop_reading_;
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> outgoing_;
  bool started_ = false;
  bool handshake_complete_ = false;
  std::string failure_;
  std::vector<std::uint8_t> plain_;  // decrypted records, reused
};

}  // namespace tavrin::rtc
