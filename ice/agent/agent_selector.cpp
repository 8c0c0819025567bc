// The controlling and controlled selectors: what each role does on a tick of the check loop,
// how it checks a pair, and how it answers requests and success responses (RFC 8445 regular
// nomination).

#include "ice/agent/agent_internal.h"

#include "ice/control.h"
#include "logs/log.h"
#include "stun/fingerprint.h"
#include "stun/integrity.h"
#include "stun/text_attribute.h"

namespace tavrin::ice::agent::agent_internal {

namespace {
using candidate::CandidatePairState;
using candidate::CandidateType;
constexpr const char* SELECTOR_TARGET = "ice::agent::agent_selector";

#define SLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, SELECTOR_TARGET, fmt::format(__VA_ARGS__))

// Zero-padded, so byte 0x0a prints as "0a" and a 12-byte id gives 24 characters.
std::string hex(const stun::TransactionId& id) {
  std::string out;
  for (std::uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

// ---- dispatch ------------------------------------------------------------------------------

// Role dispatch: plain functions handing back the chosen role's coroutine, the flag read now.
boost::asio::awaitable<void> AgentInternal::contact_candidates() {
  return is_controlling.load() ? controlling_contact_candidates() : controlled_contact_candidates();
}

boost::asio::awaitable<void> AgentInternal::handle_binding_request(stun::Message m, CandidatePtr local,
                                                                   CandidatePtr remote) {
  return is_controlling.load()
             ? controlling_handle_binding_request(std::move(m), std::move(local), std::move(remote))
             : controlled_handle_binding_request(std::move(m), std::move(local), std::move(remote));
}

boost::asio::awaitable<void> AgentInternal::handle_success_response(stun::Message m, CandidatePtr local,
                                                                    CandidatePtr remote, runtime::SocketAddr addr) {
  return is_controlling.load()
             ? controlling_handle_success_response(std::move(m), std::move(local), std::move(remote), addr)
             : controlled_handle_success_response(std::move(m), std::move(local), std::move(remote), addr);
}

// Both roles build the same check, but for the control attribute.
boost::asio::awaitable<void> AgentInternal::role_ping_candidate(CandidatePtr local, CandidatePtr remote) {
  std::expected<stun::Message, stun::Error> msg = std::unexpected(stun::Error::Kind::AttributeNotFound);
  {
    // The lock covers the whole build, so both fragments and the password come from one state of
    // the credentials, and it is gone before the send suspends.
    auto creds = co_await locked(ufrag_pwd);
    // The receiver's fragment comes first: with remote "peer" and local "abcd" the name is
    // "peer:abcd". The key is the receiver's password, so it can verify the check with its own
    // credentials.
    const stun::Username username(creds->remote_ufrag + ":" + creds->local_ufrag);
    const auto integrity = stun::MessageIntegrity::short_term(creds->remote_pwd);
    const ice::priority::PriorityAttr prio(local->priority());
    if (is_controlling.load()) {
      // Integrity covers the attributes before it and the fingerprint must be the last attribute
      // of a STUN message, so anything new goes before these two.
      msg =
          stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), username,
                               ice::control::AttrControlling(tie_breaker.load()), prio, integrity, stun::Fingerprint{});
    } else {
      msg =
          stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), username,
                               ice::control::AttrControlled(tie_breaker.load()), prio, integrity, stun::Fingerprint{});
    }
  }
  if (!msg) {
    SLOG(Error, "{}", msg.error().display());
    co_return;
  }
  co_await send_binding_request(std::move(*msg), std::move(local), std::move(remote));
}

// ---- nomination ----------------------------------------------------------------------------

boost::asio::awaitable<void> AgentInternal::nominate_pair() {
  // Carries the built request and its pair out of the locked block, so neither nominated_pair nor
  // the credentials are held while the send waits.
  std::optional<std::pair<stun::Message, PairPtr>> request;
  {
    // Locks nominated_pair first and ufrag_pwd inside it; code that takes both has to keep this
    // order or two coroutines can block each other.
    auto nominated = co_await locked(nominated_pair);
    const PairPtr pair = *nominated;
    if (!pair) co_return;
    std::expected<stun::Message, stun::Error> msg = std::unexpected(stun::Error::Kind::AttributeNotFound);
    {
      auto creds = co_await locked(ufrag_pwd);
      // An ordinary check plus USE-CANDIDATE, with a fresh transaction id on each call. It claims
      // the controlling role without looking at is_controlling, so callers must already be on the
      // controlling path.
      msg = stun::Message::build(
          stun::BINDING_REQUEST, stun::TransactionIdSetter::random(),
          stun::Username(creds->remote_ufrag + ":" + creds->local_ufrag), ice::use_candidate::UseCandidateAttr{},
          ice::control::AttrControlling(tie_breaker.load()), ice::priority::PriorityAttr(pair->local->priority()),
          stun::MessageIntegrity::short_term(creds->remote_pwd), stun::Fingerprint{});
    }
    if (!msg) {
      SLOG(Error, "{}", msg.error().display());
      co_return;
    }
    SLOG(Trace, "ping STUN (nominate candidate pair from {} to {}", pair->local->to_string(), pair->remote->to_string());
    request.emplace(std::move(*msg), pair);
  }
  co_await send_binding_request(std::move(request->first), request->second->local, request->second->remote);
}

// Tells whether the wait set for this candidate's type has passed since controlling_start took
// start_time. Callers ask for both ends of a pair, so a host-relay pair has to outlast both waits.
// An elapsed time equal to the wait is still too early.
bool AgentInternal::is_nominatable(const candidate::Candidate& c) const {
  runtime::Clock::time_point start;
  {
    std::lock_guard lock(start_time_mutex);
    start = start_time;
  }
  const auto now = runtime::Clock::now();
  const Duration elapsed = now > start ? std::chrono::duration_cast<Duration>(now - start) : Duration{0};
  switch (c.candidate_type()) {
    case CandidateType::Host: return elapsed > host_acceptance_min_wait;
    case CandidateType::ServerReflexive: return elapsed > srflx_acceptance_min_wait;
    case CandidateType::PeerReflexive: return elapsed > prflx_acceptance_min_wait;
    case CandidateType::Relay: return elapsed > relay_acceptance_min_wait;
    case CandidateType::Unspecified: break;
  }
  SLOG(Error, "is_nominatable invalid candidate type {}", c.candidate_type());
  return false;
}

// ---- controlling ---------------------------------------------------------------------------

boost::asio::awaitable<void> AgentInternal::controlling_start() {
  {
    // An old nomination left here would make the next tick send it again instead of looking for a
    // new pair. The block ends this lock before the other one is taken.
    auto nominated = co_await locked(nominated_pair);
    nominated->reset();
  }
  std::lock_guard lock(start_time_mutex);
  start_time = runtime::Clock::now();
}

// Does the first step that applies on each tick: look after a selected pair, repeat a pending
// nomination, nominate a succeeded pair once its waits are over, or ping. Selection itself happens
// in the success handler, when the nomination is answered.
boost::asio::awaitable<void> AgentInternal::controlling_contact_candidates() {
  if (lite.load()) SLOG(Trace, "now falling back to full agent");
  bool has_nominated = false;
  {
    auto nominated = co_await locked(nominated_pair);
    has_nominated = static_cast<bool>(*nominated);
  }
  const bool selected = agent_conn->get_selected_pair() != nullptr;
  if (selected) {
    const bool valid = co_await validate_selected_pair();
    if (!valid) co_return;
    SLOG(Trace, "[{}]: checking keepalive", get_name());
    co_await check_keepalive();
    co_return;
  }
  if (has_nominated) {
    // Sent again on each tick until a pair is selected, so one lost request or answer does not
    // stall the nomination.
    co_await nominate_pair();
    co_return;
  }
  const PairPtr p = co_await agent_conn->get_best_valid_candidate_pair();
  const bool nominatable = p && is_nominatable(*p->local) && is_nominatable(*p->remote);
  if (!nominatable) {
    co_await ping_all_candidates();
    co_return;
  }
  const PairPtr best = co_await agent_conn->get_best_valid_candidate_pair();
  if (best) {
    SLOG(Trace, "Nominatable pair found, nominating ({}, {})", best->local->to_string(), best->remote->to_string());
    // This lock ends with the if block, before nominate_pair takes it again.
    auto nominated = co_await locked(nominated_pair);
    *nominated = best;
  }
  co_await nominate_pair();
}

// Answers first, whatever becomes of the pair. A pair met for the first time is just added; a
// succeeded one may be nominated at once instead of on the next tick.
boost::asio::awaitable<void> AgentInternal::controlling_handle_binding_request(stun::Message m, CandidatePtr local,
                                                                               CandidatePtr remote) {
  co_await send_binding_success(std::move(m), local, remote);
  SLOG(Trace, "controllingSelector: sendBindingSuccess");
  auto p = co_await find_pair(local, remote);
  if (!p) {
    SLOG(Trace, "controllingSelector: addPair");
    co_await add_pair(local, remote);
    co_return;
  }
  bool none_nominated = false;
  {
    auto nominated = co_await locked(nominated_pair);
    none_nominated = !*nominated;
  }
  SLOG(Trace, "controllingSelector: after findPair {}, p.state: {}, {}", p->to_string(),
       static_cast<int>(p->state()), none_nominated);
  // The available pairs include those still unchecked, so this shortcut is stricter than the tick:
  // if p has succeeded at priority 10 while a waiting pair has 20, the waiting pair is best and p
  // is not nominated here.
  if (p->state() == CandidatePairState::Succeeded && none_nominated && !agent_conn->get_selected_pair()) {
    auto best = co_await agent_conn->get_best_available_candidate_pair();
    if (!best) {
      SLOG(Trace, "No best pair available");
      co_return;
    }
    SLOG(Trace, "controllingSelector: getBestAvailableCandidatePair {}", best->to_string());
    if (best->local->equal(*p->local) && best->remote->equal(*p->remote) && is_nominatable(*p->local) &&
        is_nominatable(*p->remote)) {
      SLOG(Trace, "The candidate ({}, {}) is the best candidate available, marking it as nominated",
           p->local->to_string(), p->remote->to_string());
      {
        auto nominated = co_await locked(nominated_pair);
        *nominated = p;
      }
      co_await nominate_pair();
    }
  }
}

// The response must match a pending request by transaction id, then that request's destination,
// then a known pair; only then is the pair marked Succeeded. An empty result means the response
// was dropped. none_selected may be null and is written only after the first two tests pass.
boost::asio::awaitable<std::optional<std::pair<PairPtr, BindingRequest>>> AgentInternal::common_success_response(
    const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote, runtime::SocketAddr addr,
    bool* none_selected) {
  auto pending = co_await handle_inbound_binding_success(m.transaction_id());
  if (!pending) {
    SLOG(Warn, "discard message from ({}), unknown TransactionID 0x{}", remote->to_string(), hex(m.transaction_id()));
    co_return std::nullopt;
  }
  if (pending->destination != addr) {
    SLOG(Debug, "discard message: transaction source and destination does not match expected({}), actual({})",
         pending->destination, remote->to_string());
    co_return std::nullopt;
  }
  SLOG(Trace, "inbound STUN (SuccessResponse) from {} to {}", remote->to_string(), local->to_string());
  if (none_selected) *none_selected = !agent_conn->get_selected_pair();
  auto p = co_await find_pair(local, remote);
  if (!p) {
    SLOG(Error, "Success response from invalid candidate pair");
    co_return std::nullopt;
  }
  // This makes the pair eligible for get_best_valid_candidate_pair, so the controlling side can
  // nominate it on a later tick.
  p->set_state(CandidatePairState::Succeeded);
  co_return std::pair{p, *pending};
}

// A plain check's answer stops at marking the pair Succeeded. Selection also needs the answered
// request to have carried USE-CANDIDATE and no pair to be selected yet.
boost::asio::awaitable<void> AgentInternal::controlling_handle_success_response(stun::Message m, CandidatePtr local,
                                                                                CandidatePtr remote,
                                                                                runtime::SocketAddr addr) {
  bool none_selected = false;
  auto found = co_await common_success_response(m, local, remote, addr, &none_selected);
  if (!found) co_return;
  const PairPtr p = found->first;
  const bool use_candidate = found->second.is_use_candidate;
  SLOG(Trace, "Found valid candidate pair: {}, p.state: {}, isUseCandidate: {}, {}", p->to_string(),
       static_cast<int>(p->state()), use_candidate, none_selected);
  if (use_candidate && none_selected) co_await set_selected_pair(p);
}

// ---- controlled ----------------------------------------------------------------------------

// g++ 12 miscompiles a co_await inside an if condition: results go into named locals first.
boost::asio::awaitable<void> AgentInternal::controlled_contact_candidates() {
  // A lite agent sends no checks of its own; the result is dropped because nothing follows that
  // depends on it.
  if (lite.load()) {
    const bool ignored = co_await validate_selected_pair();
    (void)ignored;
    co_return;
  }
  // No nomination step as on the controlling side: pings go on until a request with USE-CANDIDATE
  // has led to a selected pair.
  const bool selected = agent_conn->get_selected_pair() != nullptr;
  if (!selected) {
    co_await ping_all_candidates();
    co_return;
  }
  const bool valid = co_await validate_selected_pair();
  if (!valid) co_return;
  SLOG(Trace, "[{}]: checking keepalive", get_name());
  co_await check_keepalive();
}

boost::asio::awaitable<void> AgentInternal::controlled_handle_binding_request(stun::Message m, CandidatePtr local,
                                                                              CandidatePtr remote) {
  auto p = co_await find_pair(local, remote);
  if (!p) {
    co_await add_pair(local, remote);
    p = co_await find_pair(local, remote);
    if (!p) co_return;
  }
  // Without USE-CANDIDATE a check goes back at once, so the pair is tested in this direction too
  // without waiting for a tick.
  if (!m.contains(stun::ATTR_USE_CANDIDATE)) {
    co_await send_binding_success(std::move(m), local, remote);
    co_await ping_candidate(local, remote);
  } else if (p->state() == CandidatePairState::Succeeded) {
    // The first nomination wins: a repeat, or a nomination of another pair, is answered but leaves
    // the selection as it is.
    const bool none_selected = agent_conn->get_selected_pair() == nullptr;
    if (none_selected) co_await set_selected_pair(p);
    co_await send_binding_success(std::move(m), local, remote);
  } else {
    // The pair has not succeeded yet, so it is checked before it can be selected. A later
    // USE-CANDIDATE request, which the controlling side above repeats each tick, can then find it
    // Succeeded.
    co_await ping_candidate(local, remote);
  }
}

boost::asio::awaitable<void> AgentInternal::controlled_handle_success_response(stun::Message m, CandidatePtr local,
                                                                               CandidatePtr remote,
                                                                               runtime::SocketAddr addr) {
  auto found = co_await common_success_response(m, local, remote, addr, nullptr);
  if (!found) co_return;
  SLOG(Trace, "Found valid candidate pair: {}", found->first->to_string());
}

}  // namespace tavrin::ice::agent::agent_internal
