/*
 * Runs the ICE agent's state machine. Each local candidate has a read task that passes STUN to
 * handle_inbound and data to the connection buffer; a check loop drives the pairs in the
 * checklist, and two notification tasks call the user's handlers. The receivers returned by make
 * go to start_on_connection_state_change_routine, and start_connectivity_checks then sets
 * credentials and role, releases the waiting read tasks and starts the loop. The tasks hold the
 * agent by shared_ptr and share its state through async mutexes and atomics, so several functions
 * copy what they need and unlock before they send.
 */
#include "ice/agent/agent_internal.h"

#include "ice/agent/agent_config.h"
#include "ice/candidate/candidate_peer_reflexive.h"
#include "ice/control.h"
#include "ice/util/util.h"
#include "logs/log.h"
#include "openssl/openssl_error.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "stun/integrity.h"
#include "stun/xor_address.h"

#include <array>
#include <bit>
#include <cstdlib>

namespace tavrin::ice::agent::agent_internal {

namespace {
using state::ConnectionState;
using candidate::CandidatePairState;
using error::Error;
namespace Level = logs;
constexpr const char* INTERNAL_TARGET = "ice::agent::agent_internal";
// A binding request still unanswered after this time is forgotten, and a later response to it no
// longer matches anything.
constexpr auto MAX_BINDING_REQUEST_TIMEOUT = std::chrono::seconds(4);
constexpr auto READ_BUFFER = 8192;

#define ILOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, INTERNAL_TARGET, fmt::format(__VA_ARGS__))

// Gives the tie-breaker for role conflicts. The bytes are random, so their order in the integer
// does not matter.
std::uint64_t random_u64() {
  std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
  openssl::random_bytes(bytes);
  return std::bit_cast<std::uint64_t>(bytes);
}

// Time since a wall-clock instant; zero when it lies in the future.
Duration since(std::chrono::system_clock::time_point t) {
  // These instants are wall-clock times, and the clock can be set back. Clamping to zero makes
  // such a peer look freshly heard instead of giving a negative age.
  const auto now = std::chrono::system_clock::now();
  return now > t ? std::chrono::duration_cast<Duration>(now - t) : Duration{0};
}

template <typename F>
std::shared_ptr<HandlerBox<F>> load(const HandlerSlot<F>& slot) {
  return slot.load();
}

// Notification task A: the selected pair, read when delivered.
boost::asio::awaitable<void> selected_pair_task(std::shared_ptr<AgentInternal> ai, runtime::Receiver<Unit> rx) {
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) co_return;
    // The handler is loaded anew for each event, so one installed later is picked up. Without a
    // handler or a selected pair the event is dropped.
    auto handler = ai->on_selected_candidate_pair_change_hdlr.load();
    auto pair = ai->agent_conn->get_selected_pair();
    if (handler && pair) {
      auto fn = co_await locked(handler->fn);
      co_await (*fn)(pair->local, pair->remote);
    }
  }
}

boost::asio::awaitable<void> deliver_state(std::shared_ptr<AgentInternal> ai, ConnectionState s) {
  if (auto handler = ai->on_connection_state_change_hdlr.load()) {
    // The handler's lock stays held while the handler runs, so two calls of the same handler do
    // not overlap, and the next state waits for a slow one.
    auto fn = co_await locked(handler->fn);
    co_await (*fn)(s);
  }
}

boost::asio::awaitable<void> deliver_candidate(std::shared_ptr<AgentInternal> ai, CandidatePtr c) {
  if (auto handler = ai->on_candidate_hdlr.load()) {
    auto fn = co_await locked(handler->fn);
    co_await (*fn)(std::move(c));
  }
}

// Notification task B: connection states and candidates, neither channel favoured.
boost::asio::awaitable<void> state_and_candidate_task(std::shared_ptr<AgentInternal> ai,
                                                      runtime::Receiver<ConnectionState> state_rx,
                                                      runtime::Receiver<CandidatePtr> cand_rx) {
  // The race runs while both channels are open. Once one is closed its recv would finish at once
  // each time, so the loops below drain the other channel alone.
  bool state_open = true;
  bool cand_open = true;
  while (state_open && cand_open) {
    auto r = co_await runtime::race(state_rx.recv(), cand_rx.recv());
    if (r.index() == 0) {
      auto& s = std::get<0>(r);
      if (!s) {
        state_open = false;
        continue;
      }
      co_await deliver_state(ai, *s);
    } else {
      auto& c = std::get<1>(r);
      if (!c) {
        cand_open = false;
        continue;
      }
      co_await deliver_candidate(ai, std::move(*c));
    }
  }
  while (cand_open) {
    auto c = co_await cand_rx.recv();
    if (!c) break;
    co_await deliver_candidate(ai, std::move(*c));
  }
  while (state_open) {
    auto s = co_await state_rx.recv();
    if (!s) break;
    co_await deliver_state(ai, *s);
  }
}

// The read task of one local candidate.
boost::asio::awaitable<void> recv_loop(std::shared_ptr<AgentInternal> ai, CandidatePtr c,
                                       runtime::BroadcastReceiver<Unit> closed_rx,
                                       std::optional<runtime::BroadcastReceiver<Unit>> started_rx,
                                       std::shared_ptr<runtime::PacketConn> conn, runtime::SocketAddr local) {
  // A candidate added before the checks start waits here. The result of the started receive is not
  // examined, so closing that channel, which is how start_connectivity_checks signals, releases
  // the task as well as a value would. Closing the candidate ends the wait too.
  if (started_rx) {
    auto r = co_await runtime::race(started_rx->recv(), closed_rx.recv());
    if (r.index() == 1) co_return;
  }
  std::vector<std::uint8_t> buf(READ_BUFFER, 0);
  for (;;) {
    // Each read is raced against the closed notification, so closing the candidate ends the task
    // even when no packet arrives.
    auto r = co_await runtime::race(conn->recv_from(buf), closed_rx.recv());
    if (r.index() == 1) co_return;
    auto& got = std::get<0>(r);
    if (!got) co_return;
    // The message is a view into buf. Handling it is awaited before the next read, so the buffer
    // is not overwritten while still in use.
    co_await ai->handle_inbound_candidate_msg(c, std::span(buf.data(), got->first), got->second, local);
  }
}

// The check loop.
boost::asio::awaitable<void> check_loop(std::shared_ptr<AgentInternal> ai, Duration check_interval,
                                        Duration keepalive_interval, Duration disconnected_timeout,
                                        Duration failed_timeout, runtime::Clock::time_point checking_start,
                                        runtime::Receiver<Unit> done_rx, runtime::Receiver<bool> force_rx) {
  // Records the state seen at the end of the previous round. contact updates it by reference,
  // along with checking_start, so both persist from round to round.
  ConnectionState last = ConnectionState::Unspecified;
  for (;;) {
    // The wait is 200 ms unless a nonzero setting is shorter. While Checking, a check interval of
    // 50 ms gives 50 ms; when Connected, a keepalive interval of 2 s leaves it at 200 ms. Zero
    // settings are ignored, since they would make the loop spin.
    Duration wait = std::chrono::milliseconds(200);
    auto shorten = [&wait](Duration d) {
      if (d.count() != 0 && d < wait) wait = d;
    };
    if (last == ConnectionState::New || last == ConnectionState::Checking) shorten(check_interval);
    else if (last == ConnectionState::Connected || last == ConnectionState::Disconnected) shorten(keepalive_interval);
    shorten(disconnected_timeout);
    shorten(failed_timeout);
    // The loop wakes on the timer, on a forced check or on the done channel. The first two lead to
    // the same contact call; the last ends the loop.
    auto r = co_await runtime::race(runtime::sleep(wait), force_rx.recv(), done_rx.recv());
    if (r.index() == 2) co_return;
    co_await ai->contact(last, checking_start);
  }
}

}  // namespace

// Builds the agent and returns the receiving ends separately, because the notification tasks own
// them while the agent keeps the senders.
std::pair<std::shared_ptr<AgentInternal>, AgentInternal::Receivers> AgentInternal::make(
    const agent_config::AgentConfig& config) {
  auto [state_tx, state_rx] = runtime::channel<ConnectionState>(1);
  auto [cand_tx, cand_rx] = runtime::channel<CandidatePtr>(1);
  auto [pair_tx, pair_rx] = runtime::channel<Unit>(1);
  auto ai = std::make_shared<AgentInternal>(config, std::move(state_tx), std::move(cand_tx), std::move(pair_tx));
  return {std::move(ai), Receivers{std::move(state_rx), std::move(cand_rx), std::move(pair_rx)}};
}

AgentInternal::AgentInternal(const agent_config::AgentConfig& config, runtime::Sender<ConnectionState> state_tx,
                             runtime::Sender<CandidatePtr> candidate_tx, runtime::Sender<Unit> selected_tx)
    : is_controlling(config.is_controlling),
      lite(config.lite),
      tie_breaker(random_u64()),
      start_time(runtime::Clock::now()),
      agent_conn(std::make_shared<agent_transport::AgentConn>()),
      on_connection_state_change_tx(std::move(state_tx)),
      chan_candidate_tx(std::make_shared<runtime::Mutex<std::optional<CandidateSender>>>(std::move(candidate_tx))),
      chan_candidate_pair_tx(std::move(selected_tx)),
      force_candidate_contact_tx(runtime::channel<bool>(1).first) {
  // A constructor cannot co_await, so the slots below are filled through try_lock. That succeeds
  // because no other code can hold a lock of an object still under construction.
  auto [connected_tx, connected_rx] = runtime::channel<Unit>(1);
  auto [done_sender, done_rx] = runtime::channel<Unit>(1);
  auto [force_tx, force_rx] = runtime::channel<bool>(1);
  auto [started_tx, started_rx] = runtime::broadcast<Unit>(1);
  (void)started_rx;  // the first receiver is dropped at once
  on_connected_tx.try_lock().value()->emplace(std::move(connected_tx));
  on_connected_rx.try_lock().value()->emplace(std::move(connected_rx));
  done_tx.try_lock().value()->emplace(std::move(done_sender));
  // Replaces the sender from the initializer list, whose receiver was discarded at once. This
  // channel's receiver goes to the check loop.
  force_candidate_contact_tx = std::move(force_tx);
  check_loop_rx.try_lock().value()->emplace(std::move(done_rx), std::move(force_rx));
  started_ch_tx.try_lock().value()->emplace(std::move(started_tx));
}

// ---- connection state ----------------------------------------------------------------------

boost::asio::awaitable<void> AgentInternal::update_connection_state(ConnectionState new_state) {
  // Repeating the current state does nothing, so validate_selected_pair can report Connected on
  // each round without sending a notification each time.
  if (connection_state() == new_state) co_return;
  // Candidates are closed before the state is published, so whoever is told of Failed finds the
  // candidate tables already dealt with.
  if (new_state == ConnectionState::Failed) co_await delete_all_candidates();
  ILOG(Info, "[{}]: Setting new connection state: {}", get_name(), new_state);
  // Stored before it is sent, so a handler that reads the state while being notified does not see
  // the old one.
  connection_state_.exchange(static_cast<std::uint8_t>(new_state));
  auto tx = co_await locked(on_connection_state_change_tx);
  if (*tx) (void)co_await (*tx)->send(new_state);
}

// Publishes a pair as the one in use, or clears the selection when given null. Clearing sends no
// notification and leaves the connection state as it is.
boost::asio::awaitable<void> AgentInternal::set_selected_pair(PairPtr pair) {
  ILOG(Trace, "[{}]: Set selected candidate pair: {}", get_name(),
       pair ? fmt::format("Some({})", pair->to_string()) : std::string("None"));
  if (!pair) {
    agent_conn->selected_pair.store(nullptr);
    co_return;
  }
  pair->nominated.exchange(true);
  // The pair is stored before either notification is sent, because selected_pair_task takes the
  // pair from here and not from the channel.
  agent_conn->selected_pair.store(pair);
  co_await update_connection_state(ConnectionState::Connected);
  {
    auto tx = co_await locked(chan_candidate_pair_tx);
    if (*tx) (void)co_await (*tx)->send(Unit{});
  }
  // Nothing is sent on this channel; destroying its sender is the signal. A later call finds the
  // slot empty, and the reset then has no effect.
  auto connected = co_await locked(on_connected_tx);
  connected->reset();
}

// Each task holds a shared_ptr to the agent and ends when its channels close. The agent itself
// owns the senders, so it stays alive until those slots are emptied.
void AgentInternal::start_on_connection_state_change_routine(Receivers r) {
  runtime::spawn(selected_pair_task(shared_from_this(), std::move(r.selected_pair)));
  runtime::spawn(state_and_candidate_task(shared_from_this(), std::move(r.state), std::move(r.candidate)));
}

// ---- registration --------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, Error>> AgentInternal::add_candidate(CandidatePtr c) {
  // Stays empty once the checks have started, because the sender is gone by then. The read task
  // then starts reading at once instead of waiting.
  std::optional<runtime::BroadcastReceiver<Unit>> started;
  {
    auto tx = co_await locked(started_ch_tx);
    if (*tx) started.emplace((*tx)->subscribe());
  }
  const auto nt = c->network_type();
  {
    // Held until the candidate is filed, so that a close running meanwhile either comes first
    // (and the candidate is refused here) or finds the candidate in the table it clears.
    auto done = co_await locked(done_tx);
    if (!*done) {
      // Gathering outlives close: a candidate filed now would sit in a table nobody clears,
      // keeping its socket and, for a relay, its allocation. It is closed and not announced.
      auto [closed_tx, closed_rx] = runtime::broadcast<Unit>(1);
      // This candidate was not started, so its closed-notification slot is filled here, as
      // start_candidate would have done, before close is called.
      if (auto g = c->get_closed_ch()->try_lock()) **g = std::move(closed_tx);
      auto r = co_await c->close();
      if (!r) ILOG(Warn, "[{}]: Failed to close candidate {}: {}", get_name(), c->to_string(), r.error());
      co_return std::expected<void, Error>{};
    }
    // The read task starts before the duplicate check, which is why a duplicate is closed below
    // and not merely dropped. A duplicate is not paired or announced, and the caller still gets
    // success.
    start_candidate(c, std::move(started));
    auto table = co_await locked(local_candidates);
    auto& list = (*table)[nt];
    for (const auto& existing : list) {
      if (existing->equal(*c)) {
        auto r = co_await c->close();
        if (!r) ILOG(Warn, "[{}]: Failed to close duplicate candidate: {}", get_name(), r.error());
        co_return std::expected<void, Error>{};
      }
    }
    list.push_back(c);
  }
  // The remote list is copied so that its lock is free while the pairs are added. Only candidates
  // of the same network type are paired.
  std::vector<CandidatePtr> remotes;
  {
    auto table = co_await locked(remote_candidates);
    if (auto it = table->find(nt); it != table->end()) remotes = it->second;
  }
  for (const auto& r : remotes) co_await add_pair(c, r);
  request_connectivity_check();
  // The announcement comes last, when the candidate is filed and its pairs exist. With the sender
  // gone, the candidate is still used but not announced.
  auto tx = co_await locked(*chan_candidate_tx);
  if (*tx) (void)co_await (*tx)->send(c);
  co_return std::expected<void, Error>{};
}

// The mirror of add_remote_candidate's local counterpart: files the candidate, then pairs it with
// the local ones of its type. handle_inbound uses it as well, for peers learnt from their
// requests.
boost::asio::awaitable<void> AgentInternal::add_remote_candidate(CandidatePtr c) {
  const auto nt = c->network_type();
  {
    auto table = co_await locked(remote_candidates);
    std::size_t total = 0;
    // The limit covers the network types together: three IPv4 and two IPv6 candidates count as
    // five. A known candidate returns before the limit is tested, so repeating one in a full table
    // logs no warning.
    for (const auto& [type, list] : *table) total += list.size();
    auto& list = (*table)[nt];
    for (const auto& existing : list) {
      if (existing->equal(*c)) co_return;
    }
    if (total >= MAX_REMOTE_CANDIDATES) {
      ILOG(Warn, "[{}]: Ignoring remote candidate {}: limit of {} remote candidates reached", get_name(),
           c->to_string(), MAX_REMOTE_CANDIDATES);
      co_return;
    }
    list.push_back(c);
  }
  std::vector<CandidatePtr> locals;
  {
    auto table = co_await locked(local_candidates);
    if (auto it = table->find(nt); it != table->end()) locals = it->second;
  }
  for (const auto& l : locals) co_await add_pair(l, c);
  request_connectivity_check();
}

boost::asio::awaitable<CandidatePtr> AgentInternal::find_remote_candidate(network_type::NetworkType nt,
                                                                         runtime::SocketAddr addr) {
  const std::string ip = addr.ip.to_string();
  auto table = co_await locked(remote_candidates);
  auto it = table->find(nt);
  if (it == table->end()) co_return nullptr;
  // Addresses are compared as text, so a candidate matches when its address is written just as the
  // source IP prints. Null means that the source is unknown for this network type.
  for (const auto& c : it->second) {
    if (c->address() == ip && c->port() == addr.port) co_return c;
  }
  co_return nullptr;
}

// ---- inbound -------------------------------------------------------------------------------

void AgentInternal::start_candidate(const CandidatePtr& c, std::optional<runtime::BroadcastReceiver<Unit>> started) {
  auto [closed_tx, closed_rx] = runtime::broadcast<Unit>(1);
  {
    // A fresh candidate's closed-notification lock is free; nobody else holds it yet.
    auto ch = c->get_closed_ch();
    auto guard = ch->try_lock();
    if (guard) **guard = std::move(closed_tx);
  }
  const auto& conn = c->get_conn();
  // Without a connection there is nothing to read, so no task starts. The candidate itself is not
  // rejected, and add_candidate goes on to file it.
  if (!conn) {
    ILOG(Error, "[{}]: Can't start due to conn is_none", get_name());
    return;
  }
  runtime::spawn(recv_loop(shared_from_this(), c, std::move(closed_rx), std::move(started), conn, c->addr()));
}

boost::asio::awaitable<void> AgentInternal::handle_inbound_candidate_msg(CandidatePtr c,
                                                                         std::span<const std::uint8_t> buf,
                                                                         runtime::SocketAddr src,
                                                                         runtime::SocketAddr local) {
  // STUN and application data share the socket, so each packet is sorted here. One that looks like
  // STUN but does not decode is dropped and does not reach the data buffer.
  if (stun::is_message(buf)) {
    auto m = stun::Message::decode(buf);
    if (!m) {
      ILOG(Warn, "[{}]: Failed to handle decode ICE from {} to {}: {}", get_name(), src, local, m.error());
      co_return;
    }
    co_await handle_inbound(std::move(*m), c, src);
    co_return;
  }
  // Data is accepted just from an address already known as a remote candidate. A new peer becomes
  // known through a binding request, not by sending data.
  const bool known = co_await validate_non_stun_traffic(c, src);
  if (!known) {
    ILOG(Warn, "[{}]: Discarded message, not a valid remote candidate", get_name());
    co_return;
  }
  // A failed write loses this packet and nothing else; the read task goes on.
  if (auto w = agent_conn->buffer.write(buf); !w) {
    ILOG(Warn, "[{}]: failed to write packet: {}", get_name(), w.error().display());
  }
}

boost::asio::awaitable<bool> AgentInternal::validate_non_stun_traffic(const CandidatePtr& c, runtime::SocketAddr src) {
  auto remote = co_await find_remote_candidate(c->network_type(), src);
  if (!remote) co_return false;
  remote->seen(false);
  co_return true;
}

boost::asio::awaitable<void> AgentInternal::handle_inbound(stun::Message m, CandidatePtr local, runtime::SocketAddr remote) {
  const auto type = m.type();
  if (type.method != stun::Method::Binding) {
    ILOG(Trace, "[{}]: unhandled STUN from {} to {} class({}) method({})", get_name(), remote, local->to_string(),
         stun::to_string(type.cls), stun::to_string(type.method));
    co_return;
  }
  // A request claiming our role is a role conflict, settled below once it is authenticated.
  if (type.cls != stun::MessageClass::Request) {
    // A response should not carry the role attribute of our own side, and a controlling agent does
    // not expect USE-CANDIDATE from its peer. Such messages are dropped before the credentials are
    // looked at.
    if (is_controlling.load()) {
      if (m.contains(stun::ATTR_ICE_CONTROLLING)) {
        ILOG(Debug, "[{}]: inbound isControlling && a.isControlling == true", get_name());
        co_return;
      }
      if (m.contains(stun::ATTR_USE_CANDIDATE)) {
        ILOG(Debug, "[{}]: useCandidate && a.isControlling == true", get_name());
        co_return;
      }
    } else if (m.contains(stun::ATTR_ICE_CONTROLLED)) {
      ILOG(Debug, "[{}]: inbound isControlled && a.isControlling == false", get_name());
      co_return;
    }
  }

  auto remote_candidate = co_await find_remote_candidate(local->network_type(), remote);
  if (type.cls == stun::MessageClass::SuccessResponse || type.cls == stun::MessageClass::ErrorResponse) {
    {
      // A response is signed with the password of the side that sends it, hence remote_pwd here.
      // Requests below are signed with the receiver's password, hence local_pwd.
      auto creds = co_await locked(ufrag_pwd);
      if (auto r = util::assert_inbound_message_integrity(m, creds->remote_pwd); !r) {
        ILOG(Warn, "[{}]: discard message from ({}), {}", get_name(), remote, r.error());
        co_return;
      }
    }
    // A response from an unknown address is not used to learn a candidate; that is left to
    // requests.
    if (!remote_candidate) {
      if (type.cls == stun::MessageClass::SuccessResponse) {
        ILOG(Warn, "[{}]: discard success message from ({}), no such remote", get_name(), remote);
      } else {
        ILOG(Warn, "[{}]: discard {} message from ({}), no such remote", get_name(), stun::to_string(type.cls), remote);
      }
      co_return;
    }
    if (type.cls == stun::MessageClass::SuccessResponse) {
      co_await handle_success_response(std::move(m), local, remote_candidate, remote);
    } else {
      co_await handle_error_response(std::move(m), local, remote_candidate, remote);
    }
  } else if (type.cls == stun::MessageClass::Request) {
    {
      auto creds = co_await locked(ufrag_pwd);
      // The receiver's fragment comes first: with local "abcd" and remote "wxyz", the request must
      // carry "abcd:wxyz".
      const std::string username = creds->local_ufrag + ":" + creds->remote_ufrag;
      if (auto r = util::assert_inbound_username(m, username); !r) {
        ILOG(Warn, "[{}]: discard message from ({}), {}", get_name(), remote, r.error());
        co_return;
      }
      if (auto r = util::assert_inbound_message_integrity(m, creds->local_pwd); !r) {
        ILOG(Warn, "[{}]: discard message from ({}), {}", get_name(), remote, r.error());
        co_return;
      }
    }
    // An unknown source becomes a peer-reflexive candidate, but it is just built here. It is filed
    // after the role conflict and USE-CANDIDATE tests, so a refused request leaves no trace in the
    // table.
    bool is_new = false;
    if (!remote_candidate) {
      candidate::candidate_peer_reflexive::CandidatePeerReflexiveConfig cfg;
      cfg.base_config.network = "udp4";
      cfg.base_config.address = remote.ip.to_string();
      cfg.base_config.port = remote.port;
      cfg.base_config.component = local->component();
      auto prflx = std::move(cfg).new_candidate_peer_reflexive();
      if (!prflx) {
        ILOG(Error, "[{}]: Failed to create new remote prflx candidate ({})", get_name(), prflx.error());
        co_return;
      }
      remote_candidate = *prflx;
      is_new = true;
    }
    // A request refused with 487 goes no further: its source is not learnt either.
    const bool go_on = co_await resolve_role_conflict(m, local, remote_candidate);
    if (!go_on) co_return;
    // The role is read again because the call above may have changed it. A controlling agent does
    // not let its peer nominate a pair.
    if (is_controlling.load() && m.contains(stun::ATTR_USE_CANDIDATE)) {
      ILOG(Debug, "[{}]: useCandidate && a.isControlling == true", get_name());
      co_return;
    }
    if (is_new) {
      ILOG(Debug, "[{}]: adding a new peer-reflexive candidate: {} ", get_name(), remote);
      // Filing comes before handling the request, so the pair with this local candidate is
      // normally in the checklist by then.
      co_await add_remote_candidate(remote_candidate);
    }
    ILOG(Trace, "[{}]: inbound STUN (Request) from {} to {}", get_name(), remote, local->to_string());
    co_await handle_binding_request(std::move(m), local, remote_candidate);
  }
  // The early returns above skip this, so dropped messages do not count as a sign of life. A
  // Binding indication from a known remote takes neither branch and arrives here directly.
  if (remote_candidate) remote_candidate->seen(false);
}

// ---- role conflicts ------------------------------------------------------------------------

boost::asio::awaitable<bool> AgentInternal::resolve_role_conflict(const stun::Message& m, const CandidatePtr& local,
                                                                  const CandidatePtr& remote) {
  // Returns true when the request may be handled further, possibly after a role change, and false
  // when it was answered with 487 or its tie-breaker could not be read.
  const bool controlling = is_controlling.load();
  std::uint64_t theirs = 0;
  if (controlling) {
    if (!m.contains(stun::ATTR_ICE_CONTROLLING)) co_return true;
    control::AttrControlling a;
    if (auto r = a.get_from(m); !r) {
      ILOG(Warn, "[{}]: discard request from {}: ICE-CONTROLLING {}", get_name(), remote->addr(), r.error());
      co_return false;
    }
    theirs = a.tie_breaker;
  } else {
    if (!m.contains(stun::ATTR_ICE_CONTROLLED)) co_return true;
    control::AttrControlled a;
    if (auto r = a.get_from(m); !r) {
      ILOG(Warn, "[{}]: discard request from {}: ICE-CONTROLLED {}", get_name(), remote->addr(), r.error());
      co_return false;
    }
    theirs = a.tie_breaker;
  }
  // A tie counts as our win. Controlling with 10 against 7 keeps the role, and controlled with 3
  // against 7 does too; both answer 487. Controlled with 10 against 7 becomes controlling, and
  // controlling with 3 against 7 becomes controlled.
  const bool ours_wins = tie_breaker.load() >= theirs;
  // The larger tie-breaker takes the controlling role: a controlling winner and a controlled
  // loser keep their role and tell the peer to change its own.
  if (ours_wins == controlling) {
    ILOG(Debug, "[{}]: role conflict with {}: keeping the role, answering 487", get_name(), remote->addr());
    std::string pwd;
    {
      auto creds = co_await locked(ufrag_pwd);
      pwd = creds->local_pwd;
    }
    // The transaction id is copied so that the peer can match the error to its pending check, and
    // the reply is signed with our own password, which the peer verifies against.
    auto out = stun::Message::build(stun::TransactionIdSetter::copied_from(m), stun::BINDING_ERROR,
                                    stun::ErrorCodeAttribute(487, "Role Conflict"),
                                    stun::MessageIntegrity::short_term(pwd), stun::Fingerprint{});
    if (out) co_await send_stun(*out, local, remote);
    co_return false;
  }
  co_await switch_role(!controlling);
  co_return true;
}

boost::asio::awaitable<void> AgentInternal::handle_error_response(stun::Message m, CandidatePtr local,
                                                                  CandidatePtr remote, runtime::SocketAddr addr) {
  stun::ErrorCodeAttribute code;
  // 487 is the one code acted on. Other error responses are logged and leave both the pending
  // request and the pair untouched.
  if (auto r = code.get_from(m); !r || code.code != 487) {
    ILOG(Debug, "[{}]: error response from {}: {}", get_name(), addr,
         r ? std::to_string(code.code) : r.error().display());
    co_return;
  }
  auto pending = co_await handle_inbound_binding_success(m.transaction_id());
  // The error must answer a request we still remember and come from the address that request went
  // to. Otherwise it does not affect the role.
  if (!pending || pending->destination != addr) {
    ILOG(Debug, "[{}]: discard 487 from {}: no such check pending", get_name(), addr);
    co_return;
  }
  // A switch made since the check was sent (a request from the peer settled it) stands.
  if (pending->is_controlling == is_controlling.load()) co_await switch_role(!pending->is_controlling);
  // Back in Waiting, the pair is picked up by the next ping_all_candidates, even if it had failed.
  // Its request count is not reset here. A pair that already succeeded keeps its state.
  if (auto p = co_await find_pair(local, remote); p && p->state() != CandidatePairState::Succeeded) {
    p->set_state(CandidatePairState::Waiting);
  }
  request_connectivity_check();
}

boost::asio::awaitable<void> AgentInternal::switch_role(bool controlling) {
  // The exchange both sets the role and tells whether it changed, so asking for the current role
  // has no side effects.
  if (is_controlling.exchange(controlling) == controlling) co_return;
  ILOG(Info, "[{}]: role conflict: taking the {} role", controlling ? "controlled" : "controlling", get_name());
  {
    // A nomination belongs to the role under which it was made, so it is dropped and has to be
    // made anew.
    auto nominated = co_await locked(nominated_pair);
    nominated->reset();
  }
  {
    // Pairs carry their own copy of the role, set when they are created, so existing ones have to
    // be updated along with the agent.
    auto list = co_await locked(agent_conn->checklist);
    for (const auto& p : *list) p->ice_role_controlling.store(controlling);
  }
  request_connectivity_check();
}

// ---- checks --------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, Error>> AgentInternal::start_connectivity_checks(bool controlling,
                                                                                            std::string remote_ufrag,
                                                                                            std::string remote_pwd) {
  {
    // The started sender doubles as the mark of a first start: it is removed below, so a later
    // call finds the slot empty and gets ErrMultipleStart.
    auto tx = co_await locked(started_ch_tx);
    if (!*tx) co_return std::unexpected(Error::Kind::ErrMultipleStart);
  }
  TLOG_AT(logs::Level::Debug, INTERNAL_TARGET,
          fmt::format("Started agent: isControlling? {}, remoteUfrag: {}", controlling, remote_ufrag));
  // These refusals come before anything is changed, so a call with an empty fragment or password
  // can be repeated with proper values.
  if (remote_ufrag.empty()) co_return std::unexpected(Error::Kind::ErrRemoteUfragEmpty);
  if (remote_pwd.empty()) co_return std::unexpected(Error::Kind::ErrRemotePwdEmpty);
  {
    auto creds = co_await locked(ufrag_pwd);
    creds->remote_ufrag = std::move(remote_ufrag);
    creds->remote_pwd = std::move(remote_pwd);
  }
  // The role is set before start, which reads it to decide whether the controlling side has to be
  // set up.
  is_controlling.exchange(controlling);
  co_await start();
  {
    auto tx = co_await locked(started_ch_tx);
    // Destroying the sender releases the read tasks waiting in recv_loop. It comes after
    // credentials and role are in place, because inbound messages are judged by both.
    tx->reset();
  }
  co_await update_connection_state(ConnectionState::Checking);
  request_connectivity_check();
  co_await connectivity_checks();
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<void> AgentInternal::start() {
  if (is_controlling.load()) co_await controlling_start();
}

boost::asio::awaitable<void> AgentInternal::connectivity_checks() {
  const auto checking_start = runtime::Clock::now();
  std::optional<std::pair<runtime::Receiver<Unit>, runtime::Receiver<bool>>> receivers;
  {
    auto slot = co_await locked(check_loop_rx);
    receivers = std::move(*slot);
    // Moving from an optional leaves it engaged, so the reset is needed for a second call to find
    // it empty. That keeps the agent to one check loop.
    slot->reset();
  }
  if (!receivers) co_return;
  // The loop receives copies of the intervals and timeouts, so a later change to these members
  // does not alter how long it waits.
  runtime::spawn(check_loop(shared_from_this(), check_interval, keepalive_interval, disconnected_timeout,
                            failed_timeout, checking_start, std::move(receivers->first), std::move(receivers->second)));
}

boost::asio::awaitable<void> AgentInternal::contact(ConnectionState& last, runtime::Clock::time_point& checking_start) {
  const auto s = connection_state();
  // Failed ends the activity but not the loop: it keeps waking without sending checks until the
  // done channel ends it.
  if (s == ConnectionState::Failed) {
    last = s;
    co_return;
  }
  if (s == ConnectionState::Checking) {
    // The clock restarts whenever Checking is entered anew, so time spent in earlier states does
    // not count towards the limit.
    if (last != ConnectionState::Checking) checking_start = runtime::Clock::now();
    const auto now = runtime::Clock::now();
    const auto elapsed = now > checking_start ? now - checking_start : runtime::Clock::duration{0};
    // With a disconnected timeout of 5 s and a failed timeout of 25 s, an agent still Checking
    // after more than 30 s becomes Failed.
    if (elapsed > disconnected_timeout + failed_timeout) {
      co_await update_connection_state(ConnectionState::Failed);
      last = connection_state();
      co_return;
    }
  }
  co_await contact_candidates();
  // Read again after the checks, since they may have changed the state, and the next wait depends
  // on it.
  last = connection_state();
}

// The channel holds one request. When it is full, a wake-up is already pending and will cover this
// request too, so the failed try_send is ignored.
void AgentInternal::request_connectivity_check() { (void)force_candidate_contact_tx.try_send(true); }

boost::asio::awaitable<void> AgentInternal::add_pair(CandidatePtr local, CandidatePtr remote) {
  auto pair = std::make_shared<candidate::CandidatePair>(std::move(local), std::move(remote), is_controlling.load());
  auto list = co_await locked(agent_conn->checklist);
  // The limit bounds the work of each check round. A pair over it is dropped with a log line,
  // while its candidates stay in their tables.
  if (list->size() >= MAX_CANDIDATE_PAIRS) {
    ILOG(Debug, "[{}]: check list holds {} pairs, not adding {}", get_name(), MAX_CANDIDATE_PAIRS, pair->to_string());
    co_return;
  }
  list->push_back(std::move(pair));
}

boost::asio::awaitable<PairPtr> AgentInternal::find_pair(const CandidatePtr& local, const CandidatePtr& remote) {
  auto list = co_await locked(agent_conn->checklist);
  for (const auto& p : *list) {
    // Candidates are compared by content, not by pointer, so another object describing the same
    // candidate finds the pair too.
    if (p->local->equal(*local) && p->remote->equal(*remote)) co_return p;
  }
  co_return nullptr;
}

boost::asio::awaitable<void> AgentInternal::ping_all_candidates() {
  ILOG(Trace, "[{}]: pinging all candidates", get_name());
  // Pairs to ping are collected under the lock and pinged after it is released. Sending suspends,
  // and a held checklist would block add_pair and find_pair meanwhile.
  std::vector<std::pair<CandidatePtr, CandidatePtr>> to_ping;
  {
    auto list = co_await locked(agent_conn->checklist);
    if (list->empty()) {
      ILOG(Warn, "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.", get_name());
      co_return;
    }
    for (const auto& p : *list) {
      const auto s = p->state();
      // A Waiting pair moves to InProgress and is pinged in the same round; one already InProgress
      // is pinged again. Succeeded and Failed pairs are skipped.
      if (s == CandidatePairState::Waiting) p->set_state(CandidatePairState::InProgress);
      else if (s != CandidatePairState::InProgress) continue;
      // The count is compared before it is raised. With a maximum of 7, counts 0 to 7 each send a
      // request, eight in total, and the next round marks the pair as Failed.
      if (p->binding_request_count.load() > max_binding_requests) {
        ILOG(Trace, "[{}]: max requests reached for pair {}, marking it as failed", get_name(), p->to_string());
        p->set_state(CandidatePairState::Failed);
      } else {
        p->binding_request_count.fetch_add(1);
        to_ping.emplace_back(p->local, p->remote);
      }
    }
  }
  for (auto& lr : to_ping) co_await ping_candidate(lr.first, lr.second);
}

boost::asio::awaitable<void> AgentInternal::ping_candidate(CandidatePtr local, CandidatePtr remote) {
  co_await role_ping_candidate(std::move(local), std::move(remote));
}

boost::asio::awaitable<void> AgentInternal::send_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote) {
  ILOG(Trace, "[{}]: ping STUN from {} to {}", get_name(), local->to_string(), remote->to_string());
  // Old entries are swept at each send, which keeps the list short even when no response ever
  // arrives.
  co_await invalidate_pending_binding_requests(runtime::Clock::now());
  {
    auto pending = co_await locked(pending_binding_requests);
    // The request is recorded before it is sent, so a fast response finds its entry. The role it
    // claims is kept too, so that a 487 arriving after a role change does not flip the role back.
    pending->push_back(BindingRequest{runtime::Clock::now(), m.transaction_id(), remote->addr(),
                                      m.contains(stun::ATTR_USE_CANDIDATE), m.contains(stun::ATTR_ICE_CONTROLLING)});
  }
  co_await send_stun(m, local, remote);
}

boost::asio::awaitable<void> AgentInternal::invalidate_pending_binding_requests(runtime::Clock::time_point t) {
  auto pending = co_await locked(pending_binding_requests);
  const std::size_t before = pending->size();
  // A request sent at 10 s survives a sweep at 13.9 s and is dropped at 14 s. The first comparison
  // leaves alone an entry that is not older than t.
  std::erase_if(*pending, [t](const BindingRequest& r) { return t > r.timestamp && t - r.timestamp >= MAX_BINDING_REQUEST_TIMEOUT; });
  if (const std::size_t dropped = before - pending->size(); dropped > 0) {
    ILOG(Trace, "[{}]: Discarded {} binding requests because they expired", get_name(), dropped);
  }
}

boost::asio::awaitable<std::optional<BindingRequest>> AgentInternal::handle_inbound_binding_success(stun::TransactionId id) {
  co_await invalidate_pending_binding_requests(runtime::Clock::now());
  auto pending = co_await locked(pending_binding_requests);
  for (auto it = pending->begin(); it != pending->end(); ++it) {
    if (it->transaction_id == id) {
      // Copied before the erase, which invalidates the iterator. Because the entry is removed, a
      // second response with the same transaction id finds nothing.
      BindingRequest r = *it;
      pending->erase(it);
      co_return r;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> AgentInternal::send_binding_success(stun::Message m, CandidatePtr local, CandidatePtr remote) {
  const auto addr = remote->addr();
  std::string pwd;
  {
    auto creds = co_await locked(ufrag_pwd);
    pwd = creds->local_pwd;
  }
  // The answer tells the peer the address its request came from, which is how it learns its
  // mapping. Copying the transaction id lets it match the answer to its request.
  auto out = stun::Message::build(stun::TransactionIdSetter::copied_from(m), stun::BINDING_SUCCESS,
                                  stun::XorMappedAddress(addr.ip, addr.port), stun::MessageIntegrity::short_term(pwd),
                                  stun::Fingerprint{});
  if (!out) {
    ILOG(Warn, "[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", get_name(), local->to_string(),
         remote->to_string(), out.error());
    co_return;
  }
  co_await send_stun(*out, local, remote);
}

boost::asio::awaitable<void> AgentInternal::send_stun(const stun::Message& m, const CandidatePtr& local,
                                                      const CandidatePtr& remote) {
  auto r = co_await local->write_to(m.raw(), *remote);
  // A failed send is logged and not reported to the caller. A lost check is made up for by a later
  // round, which pings the pair again while it is InProgress.
  if (!r) ILOG(Trace, "[{}]: failed to send STUN message: {}", get_name(), r.error());
}

boost::asio::awaitable<bool> AgentInternal::validate_selected_pair() {
  auto pair = agent_conn->get_selected_pair();
  // False means just that no pair is selected. With one selected the result is true, even when
  // this call has moved the state to Failed.
  if (!pair) co_return false;
  const Duration elapsed = since(pair->remote->last_received());
  // With timeouts of 5 s and 25 s, silence of 4 s means Connected, 6 s Disconnected and 31 s
  // Failed. A zero failed timeout turns off Failed, and a zero disconnected timeout turns off
  // Disconnected.
  const Duration total = failed_timeout.count() == 0 ? Duration{0} : failed_timeout + disconnected_timeout;
  if (total.count() != 0 && elapsed > total) {
    co_await update_connection_state(ConnectionState::Failed);
  } else if (disconnected_timeout.count() != 0 && elapsed > disconnected_timeout) {
    co_await update_connection_state(ConnectionState::Disconnected);
  } else {
    co_await update_connection_state(ConnectionState::Connected);
  }
  co_return true;
}

boost::asio::awaitable<void> AgentInternal::check_keepalive() {
  auto pair = agent_conn->get_selected_pair();
  if (!pair) co_return;
  const Duration sent = since(pair->local->last_sent());
  const Duration received = since(pair->remote->last_received());
  // Silence in either direction triggers a ping: traffic we send does not show that the peer is
  // still there. A zero interval turns keepalives off.
  if (keepalive_interval.count() != 0 && (sent > keepalive_interval || received > keepalive_interval)) {
    co_await ping_candidate(pair->local, pair->remote);
  }
}

// ---- close ---------------------------------------------------------------------------------

boost::asio::awaitable<void> AgentInternal::delete_all_candidates() {
  // A named array: g++ 12 keeps the array behind a braced list on the stack, where it does not
  // survive the suspensions below.
  runtime::Mutex<CandidateTable>* const tables[] = {&local_candidates, &remote_candidates};
  for (auto* table : tables) {
    // The table stays locked while its candidates are closed, so none can be filed between the
    // closing and the clear. A candidate that fails to close is logged and removed all the same.
    auto t = co_await locked(*table);
    for (auto& entry : *t) {
      for (auto& c : entry.second) {
        auto r = co_await c->close();
        if (!r) ILOG(Warn, "[{}]: Failed to close candidate {}: {}", get_name(), c->to_string(), r.error());
      }
    }
    t->clear();
  }
}

}  // namespace tavrin::ice::agent::agent_internal
