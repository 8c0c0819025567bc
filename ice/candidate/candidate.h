#pragma once

// The candidate model (RFC 8445): one transport address at which a peer may be reached.
// Candidates are shared through std::shared_ptr<Candidate> by the agent's tasks, its pairs and
// the WebRTC stack; every operation is safe from any thread (the mutable parts are atomics or sit
// behind a lock), and the asynchronous ones run on the runtime.

#include "ice/error.h"
#include "ice/network_type.h"
#include "ice/tcp_type.h"
#include "runtime/broadcast.h"
#include "runtime/mutex.h"
#include "runtime/packet_conn.h"
#include "turn/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::ice::candidate {

enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

// "Unknown candidate type", "host", "srflx", "prflx", "relay".
std::string_view to_string(CandidateType t) noexcept;
// The type preference of the priority formula: host 126, prflx 110, srflx 100, relay 0.
std::uint32_t preference(CandidateType t) noexcept;

struct CandidateRelatedAddress {
  std::string address;
  std::uint16_t port = 0;
  // " related {}:{}", leading blank included.
  std::string to_string() const;
  friend bool operator==(const CandidateRelatedAddress&, const CandidateRelatedAddress&) = default;
};

// What a relay candidate needs of the TURN client that allocated it.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual boost::asio::awaitable<void> cancel() = 0;
  virtual boost::asio::awaitable<std::expected<void, turn::error::Error>> close() = 0;
};

// The closed notification: a broadcast of unit values whose sender the candidate keeps once it
// has been started; dropping the sender wakes every holder of a receiver.
using ClosedSender = runtime::BroadcastSender<std::monostate>;
using ClosedChannel = runtime::Mutex<std::optional<ClosedSender>>;

class Candidate {
 public:
  virtual ~Candidate() = default;

  virtual std::string foundation() const = 0;
  virtual std::string id() const = 0;
  virtual std::uint16_t component() const = 0;
  virtual void set_component(std::uint16_t component) = 0;
  virtual std::chrono::system_clock::time_point last_received() const = 0;
  virtual std::chrono::system_clock::time_point last_sent() const = 0;
  virtual network_type::NetworkType network_type() const = 0;
  virtual std::string address() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::uint32_t priority() const = 0;
  virtual std::optional<CandidateRelatedAddress> related_address() const = 0;
  virtual CandidateType candidate_type() const = 0;
  virtual tcp_type::TcpType tcp_type() const = 0;
  // The candidate attribute line of RFC 8839, without "candidate:".
  virtual std::string marshal() const = 0;
  // The resolved socket address; 0.0.0.0 port 0 until an IP is known.
  virtual runtime::SocketAddr addr() const = 0;
  // Once only: a second close (and the close of a candidate never started) fails with ErrClosed.
  virtual boost::asio::awaitable<std::expected<void, error::Error>> close() = 0;
  virtual void seen(bool outbound) = 0;
  // Sends over this candidate's connection to `destination`'s address (read when the write
  // starts; keep `destination` alive until then); without a connection nothing is sent and the
  // count is 0. Either way last_sent moves, unless the send failed.
  virtual boost::asio::awaitable<std::expected<std::size_t, error::Error>> write_to(
      std::span<const std::uint8_t> bytes, const Candidate& destination) = 0;
  virtual bool equal(const Candidate& other) const = 0;
  virtual std::expected<void, error::Error> set_ip(const boost::asio::ip::address& ip) = 0;
  virtual const std::shared_ptr<runtime::PacketConn>& get_conn() const = 0;
  virtual std::shared_ptr<ClosedChannel> get_closed_ch() const = 0;
  // "udp4 host 192.0.2.1:50000", with " related {}:{}" when there is a related address.
  virtual std::string to_string() const = 0;
};

}  // namespace tavrin::ice::candidate

template <>
struct fmt::formatter<tavrin::ice::candidate::CandidateType> : fmt::formatter<std::string_view> {
  format_context::iterator format(tavrin::ice::candidate::CandidateType t, format_context& ctx) const;
};
