#pragma once

// Local candidate gathering: the gathering state, the gathering task with its host,
// server-reflexive, 1:1-mapped and relay tasks.

#include "ice/agent/agent_config.h"
#include "ice/agent/agent_internal.h"

#include <atomic>

namespace tavrin::ice::agent {

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

// "unspecified", "new", "gathering", "complete".
std::string_view to_string(GatheringState s) noexcept;

using GatheringStateCell = std::atomic<std::uint8_t>;
using CandidateSenderSlot = runtime::Mutex<std::optional<agent_internal::CandidateSender>>;

struct GatherCandidatesInternalParams {
  agent_config::UdpNetwork udp_network;
  std::vector<candidate::CandidateType> candidate_types;
  std::vector<url::Url> urls;
  std::vector<network_type::NetworkType> network_types;
  mdns::MulticastDnsMode mdns_mode = mdns::MulticastDnsMode::Disabled;
  std::string mdns_name;
  std::shared_ptr<vnet::Net> net;
  std::shared_ptr<agent_config::InterfaceFilterFn> interface_filter;
  std::shared_ptr<agent_config::IpFilterFn> ip_filter;
  std::shared_ptr<const external_ip_mapper::ExternalIpMapper> ext_ip_mapper;
  std::shared_ptr<agent_internal::AgentInternal> agent_internal;
  std::shared_ptr<GatheringStateCell> gathering_state;
  std::shared_ptr<CandidateSenderSlot> chan_candidate_tx;
};

// The gathering task; spawned by Agent::gather_candidates.
boost::asio::awaitable<void> gather_candidates_internal(GatherCandidatesInternalParams params);

// Sends the end-of-gathering event on the change to Complete.
boost::asio::awaitable<void> set_gathering_state(std::shared_ptr<CandidateSenderSlot> chan_candidate_tx,
                                                 std::shared_ptr<GatheringStateCell> cell, GatheringState s);

// The task started for each TURN URL: by default the one that allocates on the server and
// registers the relay candidate (agent_relay.h). Tests put a scripted one in its place; an empty
// one puts the default back.
using RelayTaskFn = std::function<boost::asio::awaitable<void>(
    url::Url url, std::string network, std::shared_ptr<vnet::Net> net,
    std::shared_ptr<agent_internal::AgentInternal> agent_internal)>;
void install_relay_task(RelayTaskFn fn);

}  // namespace tavrin::ice::agent
