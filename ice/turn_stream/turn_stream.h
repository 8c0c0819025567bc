#pragma once

// The TURN client's connection to its server over TCP, or TLS over TCP (ALPN "stun.turn",
// RFC 7443), presented as a packet connection: one whole STUN message or ChannelData message per
// send and receive (RFC 6062, RFC 8656 §12.5: ChannelData padded to 4 bytes on the stream).
// TLS always verifies the server's certificate chain and name against the system's roots.
//
// One I/O task per connection owns the stream and runs its reader and writer side by side on one
// strand; send and receive talk to it through channels. Any failure on the stream closes the
// connection; a closed connection stays closed.

#include "ice/turn_stream/framing.h"
#include "runtime/cancel_token.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/packet_conn.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::ice::turn_stream {

struct OutboundFrame {
  std::vector<std::uint8_t> bytes;  // padding included
  runtime::Sender<runtime::ConnResult<void>> done;
};
using InboundFrame = runtime::ConnResult<std::vector<std::uint8_t>>;

class TurnStreamConn final : public runtime::PacketConn {
 public:
  // Resolves `host` (5 s), connects to its first reachable IPv4 address (5 s each), and with
  // `use_tls` runs the handshake with `host` as the server name (10 s).
  static boost::asio::awaitable<runtime::ConnResult<std::shared_ptr<TurnStreamConn>>> connect_inner(std::string host,
                                                                                                   std::uint16_t port,
                                                                                                   bool use_tls);
  ~TurnStreamConn() override;

  boost::asio::awaitable<runtime::ConnResult<void>> connect(runtime::SocketAddr addr) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::pair<std::size_t, runtime::SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                                   runtime::SocketAddr target) override;
  runtime::ConnResult<runtime::SocketAddr> local_addr() const override { return local_addr_; }
  std::optional<runtime::SocketAddr> remote_addr() const override { return server_addr_; }
  boost::asio::awaitable<runtime::ConnResult<void>> close() override;

  bool is_closed() const noexcept { return closed_->load(); }

  struct Shared;

 private:
  TurnStreamConn() = default;
  void mark_closed();

  runtime::SocketAddr local_addr_;
  runtime::SocketAddr server_addr_;
  runtime::CancelToken cancel_token_;
  std::shared_ptr<runtime::Mutex<runtime::Receiver<InboundFrame>>> reader_;
  std::shared_ptr<runtime::Mutex<runtime::Sender<OutboundFrame>>> writer_;
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> spare_;  // received frames' buffers, back to the reader
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavrin::ice::turn_stream
