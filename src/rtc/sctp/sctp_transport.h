#pragma once

// One SCTP association (RFC 8831 §6) over the DTLS transport, on usrsctp in AF_CONN mode:
// packets from DTLS go in through usrsctp_conninput, usrsctp's output comes back through a
// callback and is handed to DTLS. usrsctp runs without threads of its own; its timers tick on
// the runtime (see sctp_engine.cpp).
//
// usrsctp calls our callbacks from inside its own locks, on whichever thread called into it:
// they only copy what they got and post it to the transport's strand.

#include "rtc/transport/transport.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct socket;

namespace tavrin::rtc {

struct SctpOptions {
  static constexpr std::uint16_t default_port = 5000;
  static constexpr std::size_t default_buffer_bytes = 1024 * 1024;
  // 1220 takes the longest network audio message (1204 bytes: a PCM block behind its header) in
  // one DATA chunk: 1232 bytes of SCTP, 1269 with DTLS (AES-GCM), a 1297-byte IPv4 or 1317-byte
  // IPv6 datagram. At 1200 such a message went as 1184 bytes and 20: lost when either packet
  // was, twice the packets to send, and its second piece sent again alone.
  static constexpr std::uint32_t default_path_mtu = 1220;

  std::uint16_t local_port = default_port;
  std::uint16_t remote_port = default_port;
  // usrsctp's socket send and receive buffers.
  std::size_t buffer_bytes = default_buffer_bytes;
  // What our a=max-message-size promises to take; a longer incoming message is dropped whole
  // rather than gathered without bound.
  std::size_t max_message_size = 262144;
  // The bytes of chunks usrsctp puts in one packet (behind the 12-byte common header): path MTU
  // discovery cannot see through DTLS.
  std::uint32_t path_mtu = default_path_mtu;
  // The retransmission timer's floor and the most its backing off reaches. On a short path the
  // floor is what a retransmission lost again costs: after a timeout usrsctp's congestion window
  // is one packet, the one sent again, and when that is lost too nothing moves until the next,
  // doubled, timeout (three such losses in a row: 20 + 40 + 80 ms; they were 50 + 100 + 200 ms at
  // a 50 ms floor). On a longer path the timer follows the measured round trip and its variation.
  std::uint32_t rto_min_ms = 20;
  std::uint32_t rto_max_ms = 400;
};

// RFC 8831 §8: payload protocol identifiers of WebRTC data channels.
enum class Ppid : std::uint32_t {
  Dcep = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
};

class SctpTransport final : public std::enable_shared_from_this<SctpTransport> {
 public:
  using MessageHandler = std::function<void(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t>)>;
  using StreamHandler = std::function<void(std::uint16_t stream)>;
  using StateHandler = std::function<void(TransportState)>;
  enum class SendResult : std::uint8_t { Sent, WouldBlock, Failed };

  // `lower` is the DTLS transport, on the same strand. Error: "create SCTP socket: {errno text}".
  static std::expected<std::shared_ptr<SctpTransport>, std::string> create(boost::asio::any_io_executor strand,
                                                                          std::shared_ptr<Transport> lower,
                                                                          SctpOptions options);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Once the lower transport is connected: both ends connect at once (RFC 8831 §6.2).
  void start();
  void stop();
  TransportState state() const noexcept { return state_; }

  // One whole message; WouldBlock when the association's send buffer is full (retry on_writable).
  SendResult send(std::uint16_t stream, Ppid ppid, std::span<const std::uint8_t> data, bool unordered = false);
  // RFC 6525: resets our outgoing stream; the peer answers by resetting its own.
  void reset_stream(std::uint16_t stream);

  void on_message(MessageHandler handler) { message_handler_ = std::move(handler); }
  // The peer reset its outgoing stream (our incoming one).
  void on_stream_reset(StreamHandler handler) { reset_handler_ = std::move(handler); }
  // Room in the send buffer again.
  void on_writable(std::function<void()> handler) { writable_handler_ = std::move(handler); }
  void on_state(StateHandler handler) { state_handler_ = std::move(handler); }

  // For the usrsctp callbacks.
  void handle_packet_out(std::vector<std::uint8_t> packet);
  void handle_incoming(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid, std::uint32_t tsn,
                       int flags);
  void handle_writable();

 private:
  SctpTransport(boost::asio::any_io_executor strand, std::shared_ptr<Transport> lower, SctpOptions options);
  void handle_notification(std::span<const std::uint8_t> data);
  void set_state(TransportState next);
  void close_socket();

  boost::asio::any_io_executor strand_;
  std::shared_ptr<Transport> lower_;
  SctpOptions options_;
  std::uintptr_t id_ = 0;  // our address for usrsctp, looked up by its callbacks
  struct socket* socket_ = nullptr;
  TransportState state_ = TransportState::New;
  // What has arrived so far of messages delivered in pieces (partial delivery), by stream and
  // the message's first TSN: usrsctp may hand over a later message of the same stream between
  // two pieces of an earlier one.
  struct Partial {
    std::vector<std::uint8_t> data;
    bool discarding = false;  // went over max_message_size: dropped up to its end
  };
  std::map<std::pair<std::uint16_t, std::uint32_t>, Partial> partial_;
  MessageHandler message_handler_;
  StreamHandler reset_handler_;
  std::function<void()> writable_handler_;
  StateHandler state_handler_;
};

}  // namespace tavrin::rtc
