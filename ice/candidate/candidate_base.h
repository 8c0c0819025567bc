#pragma once

// The one implementation of Candidate, its configuration record, and the reader of candidate
// attribute lines as peers and browsers write them ("1 1 udp 2122260223 192.0.2.1 50000 typ host
// generation 0 network-id 1").

#include "ice/candidate/candidate.h"

#include <atomic>
#include <mutex>

namespace tavrin::ice::candidate::candidate_base {

struct CandidateBaseConfig {
  std::string candidate_id;  // empty: a fresh one is drawn
  std::string network;       // "udp", "tcp", in any case
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 0;
  std::uint32_t priority = 0;  // 0: computed
  std::string foundation;      // empty: computed
  std::shared_ptr<runtime::PacketConn> conn;
  // Accepted and dropped unused.
  std::optional<runtime::BroadcastReceiver<std::monostate>> initialized_ch;
};

class CandidateBase final : public Candidate {
 public:
  // Everything a kind constructor sets; the rest starts as in the default candidate.
  struct Parts {
    std::string id;
    network_type::NetworkType network_type = network_type::NetworkType::Unspecified;
    CandidateType candidate_type = CandidateType::Unspecified;
    std::uint16_t component = 0;
    std::string address;
    std::uint16_t port = 0;
    std::optional<CandidateRelatedAddress> related_address;
    tcp_type::TcpType tcp_type = tcp_type::TcpType::Unspecified;
    runtime::SocketAddr resolved_addr{boost::asio::ip::address_v4::any(), 0};
    std::shared_ptr<runtime::PacketConn> conn;
    std::string foundation_override;
    std::uint32_t priority_override = 0;
    std::string network;
    std::shared_ptr<RelayClient> relay_client;
  };

  // The default candidate: empty texts, zeros, 0.0.0.0 port 0, a fresh empty closed channel.
  CandidateBase() : CandidateBase(Parts{}) {}
  explicit CandidateBase(Parts parts);

  std::string foundation() const override;
  std::string id() const override { return id_; }
  std::uint16_t component() const override { return component_.load(); }
  void set_component(std::uint16_t c) override { component_.store(c); }
  std::chrono::system_clock::time_point last_received() const override;
  std::chrono::system_clock::time_point last_sent() const override;
  network_type::NetworkType network_type() const override { return network_type::from_byte(network_type_.load()); }
  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }
  std::uint32_t priority() const override;
  std::optional<CandidateRelatedAddress> related_address() const override { return related_address_; }
  CandidateType candidate_type() const override { return candidate_type_; }
  tcp_type::TcpType tcp_type() const override { return tcp_type_; }
  std::string marshal() const override;
  runtime::SocketAddr addr() const override;
  boost::asio::awaitable<std::expected<void, error::Error>> close() override;
  void seen(bool outbound) override;
  boost::asio::awaitable<std::expected<std::size_t, error::Error>> write_to(std::span<const std::uint8_t> bytes,
                                                                            const Candidate& destination) override;
  bool equal(const Candidate& other) const override;
  std::expected<void, error::Error> set_ip(const boost::asio::ip::address& ip) override;
  const std::shared_ptr<runtime::PacketConn>& get_conn() const override { return conn_; }
  std::shared_ptr<ClosedChannel> get_closed_ch() const override { return closed_ch_; }
  std::string to_string() const override;

  // The configured network name (host candidates only; empty for the others).
  const std::string& network() const noexcept { return network_; }
  const std::shared_ptr<RelayClient>& relay_client() const noexcept { return relay_client_; }

 private:
  const std::string id_;
  std::atomic<std::uint8_t> network_type_;
  const CandidateType candidate_type_;
  std::atomic<std::uint16_t> component_;
  const std::string address_;
  const std::uint16_t port_;
  const std::optional<CandidateRelatedAddress> related_address_;
  const tcp_type::TcpType tcp_type_;
  mutable std::mutex resolved_mutex_;
  runtime::SocketAddr resolved_addr_;  // guarded by resolved_mutex_, never held across a wait
  std::atomic<std::uint64_t> last_sent_{0};      // ns since the Unix epoch; 0: never
  std::atomic<std::uint64_t> last_received_{0};  // likewise
  const std::shared_ptr<runtime::PacketConn> conn_;
  const std::shared_ptr<ClosedChannel> closed_ch_;
  const std::string foundation_override_;
  const std::uint32_t priority_override_;
  const std::string network_;
  const std::shared_ptr<RelayClient> relay_client_;
};

// The network type for a configured network name ("udp..." or "tcp...", any case) and an IP
// address family; nullopt when the name says neither.
std::optional<network_type::NetworkType> determine_network_type(std::string_view network,
                                                                const boost::asio::ip::address& ip);

// The server-reflexive, peer-reflexive and relay constructors in one: the address must be an IP
// literal (ErrAddressParseFailed) and the network name must say udp or tcp (ErrDetermineNetworkType).
std::expected<std::shared_ptr<CandidateBase>, error::Error> new_related_candidate(
    CandidateType type, CandidateBaseConfig config, std::string rel_addr, std::uint16_t rel_port,
    std::shared_ptr<RelayClient> relay_client);

// CRC-32C (Castagnoli, reflected 0x82F63B78), as the foundation uses it.
std::uint32_t crc32c(std::string_view data) noexcept;

// Reads one candidate attribute line. Fails with Other ("ErrAttributeTooShortIceCandidate (n)",
// "ErrParseRelatedAddr: incorrect length", "ErrParseType: incorrect length",
// "ErrUnknownCandidateType (token)"), ParseInt, or the constructor's errors.
std::expected<std::shared_ptr<CandidateBase>, error::Error> unmarshal_candidate(std::string_view raw);

// A decimal number as candidate lines carry it: digits with an optional leading "+".
std::expected<std::uint64_t, turn::error::ParseIntError> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tavrin::ice::candidate::candidate_base
