#pragma once

// The shared inner state of one ICE agent, and everything its tasks do with it: connection state
// and notifications, candidate registration, the read task of each local candidate, the check
// loop, the controlling and controlled selectors, close and restart of the tables.
//
// Shared through std::shared_ptr by the agent, its background tasks and every spawned task. Each
// asynchronous mutex below is taken alone (the nominated pair before the credentials is the one
// exception); every channel has capacity 1, so a slow handler slows the code that notifies.

#include "ice/agent/agent_transport.h"
#include "ice/candidate/candidate.h"
#include "ice/error.h"
#include "ice/network_type.h"
#include "ice/state.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "runtime/mutex.h"
#include "stun/message.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::ice::agent::agent_config {
struct AgentConfig;
}

namespace tavrin::ice::agent {

using CandidatePtr = std::shared_ptr<candidate::Candidate>;
using PairPtr = std::shared_ptr<candidate::CandidatePair>;
using Duration = std::chrono::nanoseconds;
using Unit = std::monostate;

// A binding request sent and not yet answered; it expires after 4 s.
struct BindingRequest {
  runtime::Clock::time_point timestamp;
  stun::TransactionId transaction_id{};
  runtime::SocketAddr destination;
  bool is_use_candidate = false;
  bool is_controlling = false;  // the role the request claimed (ICE-CONTROLLING)
};

using OnConnectionStateChangeHdlrFn = std::function<boost::asio::awaitable<void>(state::ConnectionState)>;
using OnSelectedCandidatePairChangeHdlrFn = std::function<boost::asio::awaitable<void>(CandidatePtr, CandidatePtr)>;
// nullptr marks the end of gathering.
using OnCandidateHdlrFn = std::function<boost::asio::awaitable<void>(CandidatePtr)>;

// One installed handler; its mutex keeps calls from overlapping.
template <typename F>
struct HandlerBox {
  explicit HandlerBox(F f) : fn(std::move(f)) {}
  runtime::Mutex<F> fn;
};
template <typename F>
using HandlerSlot = std::atomic<std::shared_ptr<HandlerBox<F>>>;

namespace agent_internal {

struct UfragPwd {
  std::string local_ufrag;
  std::string local_pwd;
  std::string remote_ufrag;
  std::string remote_pwd;
};

using CandidateTable = std::map<network_type::NetworkType, std::vector<CandidatePtr>>;
using CandidateSender = runtime::Sender<CandidatePtr>;

// A peer could otherwise make the agent check any number of addresses of its choice (RFC 8445
// §6.1.2.5 suggests about 100 pairs).
inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 100;
inline constexpr std::size_t MAX_CANDIDATE_PAIRS = 100;

class AgentInternal : public std::enable_shared_from_this<AgentInternal> {
 public:
  struct Receivers {
    runtime::Receiver<state::ConnectionState> state;
    runtime::Receiver<CandidatePtr> candidate;
    runtime::Receiver<Unit> selected_pair;
  };

  // The durations and the maximum binding requests stay zero: Agent::new fills them.
  static std::pair<std::shared_ptr<AgentInternal>, Receivers> make(const agent_config::AgentConfig& config);
  AgentInternal(const agent_config::AgentConfig& config, runtime::Sender<state::ConnectionState> state_tx,
                runtime::Sender<CandidatePtr> candidate_tx, runtime::Sender<Unit> selected_tx);

  // "controlling" or "controlled", read now.
  std::string_view get_name() const noexcept { return is_controlling.load() ? "controlling" : "controlled"; }
  state::ConnectionState connection_state() const noexcept { return state::from_byte(connection_state_.load()); }

  // Connection state and notifications.
  boost::asio::awaitable<void> update_connection_state(state::ConnectionState new_state);
  boost::asio::awaitable<void> set_selected_pair(PairPtr pair);
  void start_on_connection_state_change_routine(Receivers receivers);

  // Registration.
  boost::asio::awaitable<std::expected<void, error::Error>> add_candidate(CandidatePtr c);
  boost::asio::awaitable<void> add_remote_candidate(CandidatePtr c);
  boost::asio::awaitable<CandidatePtr> find_remote_candidate(network_type::NetworkType nt, runtime::SocketAddr addr);

  // Inbound.
  void start_candidate(const CandidatePtr& c, std::optional<runtime::BroadcastReceiver<Unit>> started);
  boost::asio::awaitable<void> handle_inbound_candidate_msg(CandidatePtr c, std::span<const std::uint8_t> buf,
                                                            runtime::SocketAddr src, runtime::SocketAddr local);
  boost::asio::awaitable<bool> validate_non_stun_traffic(const CandidatePtr& c, runtime::SocketAddr src);
  boost::asio::awaitable<void> handle_inbound(stun::Message m, CandidatePtr local, runtime::SocketAddr remote);

  // Role conflicts (two agents claiming the same role), settled by the tie-breakers. On a request:
  // false when it was answered with 487 and goes no further; true to go on, in the role the agent
  // holds now. On a 487 answer to our own check: the role switch and the check again.
  boost::asio::awaitable<bool> resolve_role_conflict(const stun::Message& m, const CandidatePtr& local,
                                                     const CandidatePtr& remote);
  boost::asio::awaitable<void> handle_error_response(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                                     runtime::SocketAddr addr);
  boost::asio::awaitable<void> switch_role(bool controlling);

  // Checks.
  boost::asio::awaitable<std::expected<void, error::Error>> start_connectivity_checks(bool controlling,
                                                                                      std::string remote_ufrag,
                                                                                      std::string remote_pwd);
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> connectivity_checks();
  boost::asio::awaitable<void> contact(state::ConnectionState& last, runtime::Clock::time_point& checking_start);
  void request_connectivity_check();
  boost::asio::awaitable<void> add_pair(CandidatePtr local, CandidatePtr remote);
  boost::asio::awaitable<PairPtr> find_pair(const CandidatePtr& local, const CandidatePtr& remote);
  boost::asio::awaitable<void> ping_all_candidates();
  boost::asio::awaitable<void> ping_candidate(CandidatePtr local, CandidatePtr remote);
  boost::asio::awaitable<void> send_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote);
  boost::asio::awaitable<void> invalidate_pending_binding_requests(runtime::Clock::time_point t);
  boost::asio::awaitable<std::optional<BindingRequest>> handle_inbound_binding_success(stun::TransactionId id);
  boost::asio::awaitable<void> send_binding_success(stun::Message m, CandidatePtr local, CandidatePtr remote);
  boost::asio::awaitable<void> send_stun(const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote);
  boost::asio::awaitable<bool> validate_selected_pair();
  boost::asio::awaitable<void> check_keepalive();

  // Roles (the selectors); each dispatch reads the controlling flag at the call.
  boost::asio::awaitable<void> contact_candidates();
  boost::asio::awaitable<void> handle_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote);
  boost::asio::awaitable<void> handle_success_response(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                                       runtime::SocketAddr remote_addr);
  boost::asio::awaitable<void> nominate_pair();
  bool is_nominatable(const candidate::Candidate& c) const;

  // Close and restart.
  boost::asio::awaitable<void> delete_all_candidates();

  // Settings, filled by Agent::new.
  Duration host_acceptance_min_wait{0};
  Duration srflx_acceptance_min_wait{0};
  Duration prflx_acceptance_min_wait{0};
  Duration relay_acceptance_min_wait{0};
  Duration disconnected_timeout{0};
  Duration failed_timeout{0};
  Duration keepalive_interval{0};
  Duration check_interval{0};
  std::uint16_t max_binding_requests = 0;

  std::atomic<bool> is_controlling;
  std::atomic<bool> lite;
  std::atomic<std::uint8_t> connection_state_{static_cast<std::uint8_t>(state::ConnectionState::New)};
  // Random; only a test sets it, before the checks start.
  std::atomic<std::uint64_t> tie_breaker;
  mutable std::mutex start_time_mutex;
  runtime::Clock::time_point start_time;  // guarded by start_time_mutex
  runtime::Mutex<PairPtr> nominated_pair;
  runtime::Mutex<UfragPwd> ufrag_pwd;
  runtime::Mutex<CandidateTable> local_candidates;
  runtime::Mutex<CandidateTable> remote_candidates;
  runtime::Mutex<std::vector<BindingRequest>> pending_binding_requests;
  const std::shared_ptr<agent_transport::AgentConn> agent_conn;

  runtime::Mutex<std::optional<runtime::Sender<state::ConnectionState>>> on_connection_state_change_tx;
  const std::shared_ptr<runtime::Mutex<std::optional<CandidateSender>>> chan_candidate_tx;
  runtime::Mutex<std::optional<runtime::Sender<Unit>>> chan_candidate_pair_tx;
  runtime::Mutex<std::optional<runtime::Sender<Unit>>> on_connected_tx;
  runtime::Mutex<std::optional<runtime::Receiver<Unit>>> on_connected_rx;
  runtime::Mutex<std::optional<runtime::Sender<Unit>>> done_tx;
  runtime::Sender<bool> force_candidate_contact_tx;
  runtime::Mutex<std::optional<std::pair<runtime::Receiver<Unit>, runtime::Receiver<bool>>>> check_loop_rx;
  runtime::Mutex<std::optional<runtime::BroadcastSender<Unit>>> started_ch_tx;

  HandlerSlot<OnConnectionStateChangeHdlrFn> on_connection_state_change_hdlr;
  HandlerSlot<OnSelectedCandidatePairChangeHdlrFn> on_selected_candidate_pair_change_hdlr;
  HandlerSlot<OnCandidateHdlrFn> on_candidate_hdlr;

 private:
  boost::asio::awaitable<void> controlling_start();
  boost::asio::awaitable<void> controlling_contact_candidates();
  boost::asio::awaitable<void> controlling_handle_binding_request(stun::Message m, CandidatePtr local,
                                                                  CandidatePtr remote);
  boost::asio::awaitable<void> controlling_handle_success_response(stun::Message m, CandidatePtr local,
                                                                   CandidatePtr remote, runtime::SocketAddr addr);
  boost::asio::awaitable<void> controlled_contact_candidates();
  boost::asio::awaitable<void> controlled_handle_binding_request(stun::Message m, CandidatePtr local,
                                                                 CandidatePtr remote);
  boost::asio::awaitable<void> controlled_handle_success_response(stun::Message m, CandidatePtr local,
                                                                  CandidatePtr remote, runtime::SocketAddr addr);
  // The steps both roles share; the pair and pending request when the response is good.
  boost::asio::awaitable<std::optional<std::pair<PairPtr, BindingRequest>>> common_success_response(
      const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote, runtime::SocketAddr addr,
      bool* none_selected);
  boost::asio::awaitable<void> role_ping_candidate(CandidatePtr local, CandidatePtr remote);
};

using runtime::locked;

}  // namespace agent_internal
}  // namespace tavrin::ice::agent
