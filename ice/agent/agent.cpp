/*
 * Builds and runs one ICE agent on top of the shared AgentInternal, which holds the locked state,
 * the channels and the checks. new_agent validates the configuration, wires the parts together and
 * sets the first credentials through restart, so first start and ICE restart take one path.
 * gather_candidates and add_remote_candidate check their input and then spawn tasks on the stored
 * runtime, while dial and accept both end in connect, which starts the checks and waits. A handler
 * for candidates must be installed before gathering. Once close has emptied done_tx, restart and a
 * second close report ErrClosed.
 */
#include "ice/agent/agent.h"

#include "ice/rand/rand.h"
#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "vnet/native_net.h"

#include <algorithm>

namespace tavrin::ice::agent {

namespace {
using candidate::CandidateType;
using error::Error;
using state::ConnectionState;
using agent_internal::locked;
constexpr const char* AGENT_TARGET = "ice::agent";

// The level is the bare enumerator name, such as Warn; the remaining arguments are a format string
// and its values.
#define ALOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, AGENT_TARGET, fmt::format(__VA_ARGS__))

// The name must be one label followed by ".local", in lower case. "me.local" has one dot and
// passes, "a.b.local" has two and fails, and the bare suffix ".local" passes because it is exactly
// 6 characters with one dot.
bool valid_host_name(std::string_view name) {
  return name.size() >= 6 && name.ends_with(".local") && std::count(name.begin(), name.end(), '.') == 1;
}

// Stores a fresh box in the slot, so installing a handler again replaces the earlier one.
template <typename F>
void install(HandlerSlot<F>& slot, F f) {
  slot.store(std::make_shared<HandlerBox<F>>(std::move(f)));
}

// The arguments are taken by value so that they live in the coroutine frame. The spawned task then
// keeps the internals and the candidate alive after the call that spawned it has returned.
boost::asio::awaitable<void> add_remote_task(std::shared_ptr<agent_internal::AgentInternal> ai, CandidatePtr c) {
  co_await ai->add_remote_candidate(std::move(c));
}

// Turns a ".local" candidate into one with a real address and registers it only then. A missing
// connection, a failed query or a refused address drops the candidate; the caller has already been
// told the call succeeded, so it doesn't hear of this.
boost::asio::awaitable<void> resolve_mdns_task(std::shared_ptr<agent_internal::AgentInternal> ai, CandidatePtr c,
                                               std::shared_ptr<mdns::MdnsConn> conn) {
  if (!conn) co_return;
  // Structured bindings do not survive a suspension under g++ 12: plain variables here.
  auto close_ch = runtime::channel<Unit>(1);
  // The sender stays in this frame while the query runs, which keeps the close channel open until
  // an answer arrives.
  auto close_tx = std::move(close_ch.first);
  auto answer = co_await conn->query(c->address(), std::move(close_ch.second));
  if (!answer) {
    ALOG(Warn, "Failed to discover mDNS candidate {}: {}", c->address(), answer.error().display());
    co_return;
  }
  if (!c->set_ip(answer->ip)) co_return;
  { auto dropped = std::move(close_tx); }
  co_await ai->add_remote_candidate(std::move(c));
}
}  // namespace

std::vector<CandidateType> agent_config::default_candidate_types() {
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

// Two layers of result: an error for a bad mapping, or an optional that is empty when no mapping
// applies. A mapping is refused if the candidate type it rewrites is not going to be gathered,
// since it would have no effect.
std::expected<std::optional<external_ip_mapper::ExternalIpMapper>, Error> agent_config::AgentConfig::init_ext_ip_mapping(
    mdns::MulticastDnsMode mode, const std::vector<CandidateType>& types) const {
  auto mapper = external_ip_mapper::ExternalIpMapper::new_mapper(nat_1to1_ip_candidate_type, nat_1to1_ips);
  if (!mapper) return std::unexpected(mapper.error());
  // With no mapper there is nothing to check against the mode or the types.
  if (!*mapper) return mapper;
  auto has = [&](CandidateType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  if ((*mapper)->candidate_type() == CandidateType::Host) {
    // Tested before the type list, so a host mapping with QueryAndGather reports this error even
    // when Host is also missing from the types.
    if (mode == mdns::MulticastDnsMode::QueryAndGather) return std::unexpected(Error::Kind::ErrMulticastDnsWithNat1to1IpMapping);
    if (!has(CandidateType::Host)) return std::unexpected(Error::Kind::ErrIneffectiveNat1to1IpMappingHost);
  } else if ((*mapper)->candidate_type() == CandidateType::ServerReflexive && !has(CandidateType::ServerReflexive)) {
    return std::unexpected(Error::Kind::ErrIneffectiveNat1to1IpMappingSrflx);
  }
  return mapper;
}

// Copies only what comes straight from the configuration. The runtime, mDNS name and connection,
// network, mapper and candidate types are filled in by new_agent, so an agent constructed directly
// is not ready for use.
Agent::Agent(std::shared_ptr<agent_internal::AgentInternal> internal, const agent_config::AgentConfig& config)
    : internal_(std::move(internal)),
      interface_filter_(config.interface_filter),
      ip_filter_(config.ip_filter),
      mdns_mode_(config.multicast_dns_mode),
      gathering_state_(std::make_shared<GatheringStateCell>(0)),
      urls_(config.urls),
      network_types_(config.network_types),
      udp_network_(config.udp_network) {}

boost::asio::awaitable<std::expected<std::shared_ptr<Agent>, Error>> Agent::new_agent(agent_config::AgentConfig config) {
  std::string name = config.multicast_dns_host_name.empty() ? mdns::generate_multicast_dns_name()
                                                            : config.multicast_dns_host_name;
  if (!valid_host_name(name)) co_return std::unexpected(Error::Kind::ErrInvalidMulticastDnshostName);

  std::shared_ptr<mdns::MdnsConn> mdns_conn;
  // Failure here is not fatal: the agent is built with a null connection, and resolve_mdns_task
  // then drops the ".local" candidates it is given.
  if (auto m = mdns::create_multicast_dns(config.multicast_dns_mode, name, config.multicast_dns_dest_addr)) {
    mdns_conn = std::move(*m);
  } else {
    ALOG(Warn, "Failed to initialize mDNS {}: {}", name, m.error());
  }

  auto [ai, receivers] = agent_internal::AgentInternal::make(config);
  // value_or replaces only an unset option, so a configured 0 is kept here and in the waits and
  // timeouts that follow.
  ai->max_binding_requests = config.max_binding_requests.value_or(7);
  ai->host_acceptance_min_wait = config.host_acceptance_min_wait.value_or(Duration{0});
  ai->srflx_acceptance_min_wait = config.srflx_acceptance_min_wait.value_or(std::chrono::milliseconds(500));
  ai->prflx_acceptance_min_wait = config.prflx_acceptance_min_wait.value_or(std::chrono::seconds(1));
  ai->relay_acceptance_min_wait = config.relay_acceptance_min_wait.value_or(std::chrono::seconds(2));
  ai->disconnected_timeout = config.disconnected_timeout.value_or(std::chrono::seconds(5));
  ai->failed_timeout = config.failed_timeout.value_or(std::chrono::seconds(25));
  ai->keepalive_interval = config.keepalive_interval.value_or(std::chrono::seconds(2));
  // This one is a plain duration, not an optional, so zero is the mark for "not set" and becomes
  // 200 ms.
  ai->check_interval = config.check_interval.count() == 0 ? std::chrono::milliseconds(200) : config.check_interval;

  auto types = config.candidate_types.empty() ? agent_config::default_candidate_types() : config.candidate_types;
  // Lite needs exactly one type, Host. An empty list has already become the three defaults by now,
  // so lite without an explicit list fails.
  if (config.lite && (types.size() != 1 || types[0] != CandidateType::Host)) {
    // The mDNS connection may already be open at this point, so this and the later error returns
    // close it first.
    co_await close_multicast_conn(mdns_conn);
    co_return std::unexpected(Error::Kind::ErrLiteUsingNonHostCandidates);
  }
  const bool uses_urls = std::find(types.begin(), types.end(), CandidateType::ServerReflexive) != types.end() ||
                         std::find(types.begin(), types.end(), CandidateType::Relay) != types.end();
  // Only server reflexive and relay candidates make use of the URLs. A list of Host and Relay
  // accepts them, Host alone does not.
  if (!config.urls.empty() && !uses_urls) {
    co_await close_multicast_conn(mdns_conn);
    co_return std::unexpected(Error::Kind::ErrUselessUrlsProvided);
  }
  auto mapper = config.init_ext_ip_mapping(config.multicast_dns_mode, types);
  if (!mapper) {
    co_await close_multicast_conn(mdns_conn);
    co_return std::unexpected(mapper.error());
  }

  std::shared_ptr<vnet::Net> net = config.net;
  if (net) {
    if (net->is_virtual()) {
      ALOG(Warn, "vnet is enabled");
      if (config.multicast_dns_mode != mdns::MulticastDnsMode::Disabled) ALOG(Warn, "vnet does not support mDNS yet");
    }
  } else {
    // Runtime::current() is used here and below, so new_agent has to run inside a runtime task.
    net = std::make_shared<vnet::NativeNet>(runtime::Runtime::current()->executor());
  }

  auto agent = std::make_shared<Agent>(ai, config);
  agent->runtime_ = runtime::Runtime::current();
  agent->mdns_name_ = std::move(name);
  agent->mdns_conn_ = mdns_conn;
  agent->net_ = std::move(net);
  if (*mapper) agent->ext_ip_mapper_ = std::make_shared<const external_ip_mapper::ExternalIpMapper>(std::move(**mapper));
  agent->candidate_types_ = std::move(types);

  // The receivers are handed over before restart, so the notification side is in place for a state
  // change, including the Closed state set by the failure path below.
  ai->start_on_connection_state_change_routine(std::move(receivers));

  // Empty configured texts are replaced by generated ones inside restart; texts that are too short
  // surface as its error. The state is still New, so this first call does not move it to Checking.
  const auto restarted = co_await agent->restart(config.local_ufrag, config.local_pwd);
  if (!restarted) {
    co_await close_multicast_conn(mdns_conn);
    (void)co_await agent->close();
    co_return std::unexpected(restarted.error());
  }
  co_return agent;
}

void Agent::on_connection_state_change(OnConnectionStateChangeHdlrFn f) {
  install(internal_->on_connection_state_change_hdlr, std::move(f));
}
void Agent::on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHdlrFn f) {
  install(internal_->on_selected_candidate_pair_change_hdlr, std::move(f));
}
void Agent::on_candidate(OnCandidateHdlrFn f) { install(internal_->on_candidate_hdlr, std::move(f)); }

// The cell is shared with the gathering task and holds a raw number; values above 3 are mapped to
// Unspecified instead of being cast.
GatheringState Agent::gathering_state() const {
  const auto v = gathering_state_->load();
  return v > 3 ? GatheringState::Unspecified : static_cast<GatheringState>(v);
}

// Success means that gathering was scheduled, not that it finished. Another round is possible
// after restart has put the state back to New.
std::expected<void, Error> Agent::gather_candidates() {
  if (gathering_state() != GatheringState::New) return std::unexpected(Error::Kind::ErrMultipleGatherAttempted);
  if (!internal_->on_candidate_hdlr.load()) return std::unexpected(Error::Kind::ErrNoOnCandidateHandler);
  // The task gets copies and shared pointers, not a reference to this Agent. Sharing the gathering
  // state and the candidate sender lets both sides see each other's changes.
  GatherCandidatesInternalParams p;
  p.udp_network = udp_network_;
  p.candidate_types = candidate_types_;
  p.urls = urls_;
  p.network_types = network_types_;
  p.mdns_mode = mdns_mode_;
  p.mdns_name = mdns_name_;
  p.net = net_;
  p.interface_filter = interface_filter_;
  p.ip_filter = ip_filter_;
  p.ext_ip_mapper = ext_ip_mapper_;
  p.agent_internal = internal_;
  p.gathering_state = gathering_state_;
  p.chan_candidate_tx = internal_->chan_candidate_tx;
  runtime_->spawn(gather_candidates_internal(std::move(p)));
  return {};
}

// Returns before the candidate is registered. Ignored candidates also return success, so only a
// null pointer gives an error.
std::expected<void, Error> Agent::add_remote_candidate(CandidatePtr c) {
  if (!c) return std::unexpected(Error::other("remote candidate is null"));
  // An active TCP candidate only opens connections and does not accept them, so there is nothing
  // to send a check to.
  if (c->tcp_type() == tcp_type::TcpType::Active) {
    ALOG(Info, "Ignoring remote candidate with tcpType active: {}", c->to_string());
    return {};
  }
  if (c->candidate_type() == CandidateType::Host && c->address().ends_with(".local")) {
    if (mdns_mode_ == mdns::MulticastDnsMode::Disabled) {
      ALOG(Warn, "remote mDNS candidate added, but mDNS is disabled: ({})", c->address());
      return {};
    }
    runtime_->spawn(resolve_mdns_task(internal_, std::move(c), mdns_conn_));
    return {};
  }
  runtime_->spawn(add_remote_task(internal_, std::move(c)));
  return {};
}

// The dialling side takes the controlling role, the one that nominates the pair in ICE.
boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, Error>> Agent::dial(
    runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd) {
  return connect(true, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, Error>> Agent::accept(
    runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd) {
  return connect(false, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

// Starts the checks and then waits for the first connection or for the caller's cancel signal,
// whichever comes first.
boost::asio::awaitable<std::expected<std::shared_ptr<agent_transport::AgentConn>, Error>> Agent::connect(
    bool controlling, runtime::Receiver<Unit> cancel, std::string remote_ufrag, std::string remote_pwd) {
  auto ai = internal_;
  const auto started = co_await ai->start_connectivity_checks(controlling, std::move(remote_ufrag), std::move(remote_pwd));
  if (!started) co_return std::unexpected(started.error());
  std::optional<runtime::Receiver<Unit>> connected;
  {
    // The receiver is moved out under the lock, and the lock is released before the long wait. A
    // later call finds the slot empty and returns the connection at once.
    auto slot = co_await locked(ai->on_connected_rx);
    connected = std::move(*slot);
    slot->reset();
  }
  auto conn = ai->agent_conn;
  if (!connected) co_return conn;
  auto r = co_await runtime::race(connected->recv(), cancel.recv());
  // Index 1 is the second operand, the cancel signal. It ends this wait only; the checks started
  // above are not stopped here.
  if (r.index() == 1) co_return std::unexpected(Error::Kind::ErrCanceledByCaller);
  co_return conn;
}

boost::asio::awaitable<std::expected<void, Error>> Agent::restart(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) ufrag = rand::generate_ufrag();
  if (pwd.empty()) pwd = rand::generate_pwd();
  // The minimum is 24 bits for the fragment and 128 for the password: 3 bytes give 24 and pass, 2
  // give 16 and fail, and a password needs 16 bytes. If both are short, the fragment is reported.
  if (ufrag.size() * 8 < 24) co_return std::unexpected(Error::Kind::ErrLocalUfragInsufficientBits);
  if (pwd.size() * 8 < 128) co_return std::unexpected(Error::Kind::ErrLocalPwdInsufficientBits);
  if (gathering_state() == GatheringState::Gathering) co_return std::unexpected(Error::Kind::ErrRestartWhenGathering);
  gathering_state_->store(static_cast<std::uint8_t>(GatheringState::New));
  auto ai = internal_;
  {
    // An empty done_tx is the mark of a closed agent. Each lock here has its own block, so it is
    // released before the next one is awaited.
    auto done = co_await locked(ai->done_tx);
    if (!*done) co_return std::unexpected(Error::Kind::ErrClosed);
  }
  {
    // The whole record is replaced, so the peer's credentials become empty until
    // set_remote_credentials supplies new ones.
    auto creds = co_await locked(ai->ufrag_pwd);
    *creds = agent_internal::UfragPwd{std::move(ufrag), std::move(pwd), {}, {}};
  }
  {
    // Outstanding requests and the checklist belong to the old session and must not be matched
    // against the new credentials.
    auto pending = co_await locked(ai->pending_binding_requests);
    pending->clear();
  }
  {
    auto list = co_await locked(ai->agent_conn->checklist);
    list->clear();
  }
  // The selected pair is cleared before the candidates it refers to are deleted.
  co_await ai->set_selected_pair(nullptr);
  co_await ai->delete_all_candidates();
  co_await ai->start();
  if (ai->connection_state() != ConnectionState::New) co_await ai->update_connection_state(ConnectionState::Checking);
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> Agent::set_remote_credentials(std::string ufrag, std::string pwd) {
  // Both texts are checked before anything is written, so a failed call leaves the stored
  // credentials as they were.
  if (ufrag.empty()) co_return std::unexpected(Error::Kind::ErrRemoteUfragEmpty);
  if (pwd.empty()) co_return std::unexpected(Error::Kind::ErrRemotePwdEmpty);
  auto creds = co_await locked(internal_->ufrag_pwd);
  creds->remote_ufrag = std::move(ufrag);
  creds->remote_pwd = std::move(pwd);
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> Agent::close() {
  auto ai = internal_;
  // The first test skips the port range alternative, the second a null mux. The mux knows its
  // connections by local fragment, so that is read from the current credentials.
  if (auto* mux = std::get_if<std::shared_ptr<udp_mux::UDPMux>>(&udp_network_); mux && *mux) {
    auto creds = co_await get_local_user_credentials();
    co_await (*mux)->remove_conn_by_ufrag(creds.first);
  }
  {
    auto done = co_await locked(ai->done_tx);
    // Testing and emptying under one lock lets a single caller go through; the others get
    // ErrClosed.
    if (!*done) co_return std::unexpected(Error::Kind::ErrClosed);
    done->reset();
  }
  co_await ai->delete_all_candidates();
  {
    auto started = co_await locked(ai->started_ch_tx);
    started->reset();
  }
  ai->agent_conn->buffer.close();
  // Runs while on_connection_state_change_tx is still set, so the Closed state has a sender to go
  // through.
  co_await ai->update_connection_state(ConnectionState::Closed);
  {
    // The pointer is shared with the gathering task, so emptying what it points to takes the
    // sender away from that task too.
    auto tx = co_await locked(*ai->chan_candidate_tx);
    tx->reset();
  }
  {
    auto tx = co_await locked(ai->chan_candidate_pair_tx);
    tx->reset();
  }
  {
    auto tx = co_await locked(ai->on_connection_state_change_tx);
    tx->reset();
  }
  ai->agent_conn->done.store(true);
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::pair<std::string, std::string>> Agent::get_local_user_credentials() {
  auto creds = co_await locked(internal_->ufrag_pwd);
  co_return std::pair{creds->local_ufrag, creds->local_pwd};
}

// Accepts null so that callers need no test of their own. A failure is only logged, because
// new_agent already has a more useful error to return.
boost::asio::awaitable<void> Agent::close_multicast_conn(std::shared_ptr<mdns::MdnsConn> conn) {
  if (!conn) co_return;
  const auto closed = co_await conn->close();
  if (!closed) ALOG(Warn, "failed to close mDNS Conn: {}", closed.error().display());
}

}  // namespace tavrin::ice::agent
