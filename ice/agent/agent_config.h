#pragma once

// What the creator of an ICE agent (the WebRTC stack) configures. Unset optional durations take
// the defaults of Agent::new; a present zero stays zero.

#include "ice/candidate/candidate.h"
#include "ice/error.h"
#include "ice/external_ip_mapper/external_ip_mapper.h"
#include "ice/mdns/mdns.h"
#include "ice/network_type.h"
#include "ice/url/url.h"
#include "runtime/packet_conn.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::ice::udp_mux {

// A shared UDP socket serving several agents, told apart by their local user fragment. This
// system provides none; a creator that has one supplies it.
class UDPMux {
 public:
  virtual ~UDPMux() = default;
  virtual boost::asio::awaitable<runtime::ConnResult<std::shared_ptr<runtime::PacketConn>>> get_conn(
      std::string ufrag) = 0;
  virtual boost::asio::awaitable<void> remove_conn_by_ufrag(std::string ufrag) = 0;
};

}  // namespace tavrin::ice::udp_mux

namespace tavrin::ice::agent::agent_config {

using Duration = std::chrono::nanoseconds;

// 0 on either side: no bound there.
struct PortRange {
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
};
using UdpNetwork = std::variant<PortRange, std::shared_ptr<udp_mux::UDPMux>>;

using InterfaceFilterFn = std::function<bool(const std::string& interface_name)>;
using IpFilterFn = std::function<bool(const boost::asio::ip::address& ip)>;

struct AgentConfig {
  std::vector<url::Url> urls;
  UdpNetwork udp_network = PortRange{};
  std::string local_ufrag;  // empty: generated
  std::string local_pwd;    // empty: generated
  mdns::MulticastDnsMode multicast_dns_mode = mdns::MulticastDnsMode::Disabled;
  std::string multicast_dns_host_name;  // empty: generated
  std::string multicast_dns_dest_addr;  // empty: "224.0.0.251:5353"
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> keepalive_interval;
  std::vector<network_type::NetworkType> network_types;
  std::vector<candidate::CandidateType> candidate_types;  // empty: default_candidate_types()
  Duration check_interval{0};                              // zero: 200 ms
  std::optional<std::uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
  candidate::CandidateType nat_1to1_ip_candidate_type = candidate::CandidateType::Unspecified;
  std::vector<std::string> nat_1to1_ips;
  std::optional<Duration> host_acceptance_min_wait;
  std::optional<Duration> srflx_acceptance_min_wait;
  std::optional<Duration> prflx_acceptance_min_wait;
  std::optional<Duration> relay_acceptance_min_wait;
  std::shared_ptr<vnet::Net> net;  // none: the host's own network
  std::shared_ptr<InterfaceFilterFn> interface_filter;
  std::shared_ptr<IpFilterFn> ip_filter;

  // The 1:1 NAT mapper of the configured IPs, checked against the mode and the candidate types.
  std::expected<std::optional<external_ip_mapper::ExternalIpMapper>, error::Error> init_ext_ip_mapping(
      mdns::MulticastDnsMode mode, const std::vector<candidate::CandidateType>& candidate_types) const;
};

// [Host, ServerReflexive, Relay].
std::vector<candidate::CandidateType> default_candidate_types();

}  // namespace tavrin::ice::agent::agent_config
