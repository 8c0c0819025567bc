#pragma once

// One ICE agent (RFC 8445 full agent, regular nomination) per peer connection.
//
//   auto agent = co_await Agent::new_agent(std::move(config));           // from a runtime task
//   (*agent)->on_connection_state_change(handler);
//   (*agent)->on_candidate(candidate_handler);                            // nullptr: end of gathering
//   (*agent)->gather_candidates();
//   (*agent)->add_remote_candidate(remote);                               // from the peer's description
//   auto conn = co_await (*agent)->dial(std::move(cancel_rx), ufrag, pwd);  // or accept()
//   co_await (*agent)->close();
//
// Handlers are called one at a time from the agent's notification tasks and awaited; a handler
// must not call close() itself (spawn it): the notification it runs in is what close waits for.

#include "ice/agent/agent_config.h"
#include "ice/agent/agent_gather.h"
#include "ice/agent/agent_internal.h"
#include "runtime/runtime.h"

#include <memory>

namespace tavrin::ice::agent {

class Agent {
 public:
  // Construction; fails with ErrInvalidMulticastDnshostName, ErrLiteUsingNonHostCandidates,
  // ErrUselessUrlsProvided, the 1:1 NAT mapper's errors, or a credential too short.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Agent>, error::Error>> new_agent(
      agent_config::AgentConfig config);

  void on_connection_state_change(OnConnectionStateChangeHdlrFn f);
  void on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHdlrFn f);
  void on_candidate(OnCandidateHdlrFn f);

  // ErrMultipleGatherAttempted, ErrNoOnCandidateHandler; candidates arrive through the handler.
  std::expected<void, error::Error> gather_candidates();
  // Registers in a spawned task; active TCP and (with mDNS off) ".local" candidates are ignored.
  std::expected<void, error::Error> add_remote_candidate(CandidatePtr c);

  boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, error::Error>> dial(
      runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd);
  boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, error::Error>> accept(
      runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd);

  // Empty texts ask for fresh credentials. ErrLocalUfragInsufficientBits,
  // ErrLocalPwdInsufficientBits, ErrRestartWhenGathering, ErrClosed.
  boost::asio::awaitable<std::expected<void, error::Error>> restart(std::string ufrag, std::string pwd);
  // The peer's new credentials after an ICE restart (restart empties them, and the checks,
  // started once per agent, keep running). ErrRemoteUfragEmpty, ErrRemotePwdEmpty.
  boost::asio::awaitable<std::expected<void, error::Error>> set_remote_credentials(std::string ufrag, std::string pwd);
  // ErrClosed when closed already.
  boost::asio::awaitable<std::expected<void, error::Error>> close();
  boost::asio::awaitable<std::pair<std::string, std::string>> get_local_user_credentials();
  static boost::asio::awaitable<void> close_multicast_conn(std::shared_ptr<mdns::MdnsConn> conn);

  GatheringState gathering_state() const;
  state::ConnectionState connection_state() const { return internal_->connection_state(); }
  const std::shared_ptr<agent_internal::AgentInternal>& internal() const noexcept { return internal_; }
  const std::string& mdns_name() const noexcept { return mdns_name_; }
  const std::vector<candidate::CandidateType>& candidate_types() const noexcept { return candidate_types_; }
  const std::shared_ptr<vnet::Net>& net() const noexcept { return net_; }
  const std::shared_ptr<mdns::MdnsConn>& mdns_conn() const noexcept { return mdns_conn_; }

  Agent(std::shared_ptr<agent_internal::AgentInternal> internal, const agent_config::AgentConfig& config);

 private:
  boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, error::Error>> connect(
      bool controlling, runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd);

  std::shared_ptr<agent_internal::AgentInternal> internal_;
  // The runtime the agent was made on; the synchronous operations spawn their work there and may
  // be called from any thread.
  runtime::Runtime* runtime_ = nullptr;
  std::shared_ptr<agent_config::InterfaceFilterFn> interface_filter_;
  std::shared_ptr<agent_config::IpFilterFn> ip_filter_;
  mdns::MulticastDnsMode mdns_mode_;
  std::string mdns_name_;
  std::shared_ptr<mdns::MdnsConn> mdns_conn_;
  std::shared_ptr<vnet::Net> net_;
  std::shared_ptr<const external_ip_mapper::ExternalIpMapper> ext_ip_mapper_;
  std::shared_ptr<GatheringStateCell> gathering_state_;
  std::vector<candidate::CandidateType> candidate_types_;
  std::vector<url::Url> urls_;
  std::vector<network_type::NetworkType> network_types_;
  agent_config::UdpNetwork udp_network_;

  friend class AgentBuilder;
};

}  // namespace tavrin::ice::agent
