/*
 * Builds pairs of ICE agents, carries candidates between them, connects them and measures the link
 * by echo. The agents' handlers write to Events, where a test thread waits on a condition
 * variable. The order is make_pair(), gather_both(), connect(), then echo(): candidates found
 * before make_pair() has linked the two sides would not be delivered. The calls that build,
 * connect and echo block the calling thread, so they belong on a plain test thread and not inside
 * a coroutine.
 */
#include "tests/support/ice_peers.h"

#include "ice/candidate/candidate_base.h"
#include "runtime/race.h"

namespace tavrin::test::ice {

namespace {
using tavrin::ice::agent::agent_transport::AgentConn;
using tavrin::ice::candidate::Candidate;
using CandidatePtr = std::shared_ptr<Candidate>;

boost::asio::awaitable<void> on_state(std::shared_ptr<Events> e, ConnectionState s) {
  e->push_state(s);
  co_return;
}

boost::asio::awaitable<void> on_candidate(std::shared_ptr<Events> e, std::shared_ptr<std::weak_ptr<Agent>> to,
                                          std::shared_ptr<std::atomic<bool>> share, CandidatePtr c) {
  // Recorded first, so a candidate shows up in Events even when sharing is off or the other agent
  // is gone. A null candidate marks the end of gathering: it is noted as "end" and not passed on.
  // Nothing is kept for later, so turning sharing on again does not send what was held back.
  e->push_candidate(c);
  auto other = to->lock();
  if (!c || !other || !share->load()) co_return;
  auto line = c->marshal();
  auto remote = tavrin::ice::candidate::candidate_base::unmarshal_candidate(line);
  if (remote) (void)other->add_remote_candidate(*remote);
  co_return;
}
}  // namespace

void Events::push_state(ConnectionState s) {
  std::lock_guard lock(mutex_);
  states_.push_back(s);
  cv_.notify_all();
}

void Events::push_candidate(const CandidatePtr& c) {
  std::lock_guard lock(mutex_);
  candidates_.push_back(c ? c->marshal() : "end");
  cv_.notify_all();
}

std::vector<ConnectionState> Events::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

std::vector<std::string> Events::candidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

bool Events::wait_states(const std::function<bool(const std::vector<ConnectionState>&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return pred(states_); });
}

// Looks at the latest state only. A state that was entered and left again before this thread woke
// does not count; use wait_states() to search the whole history.
bool Events::wait_state(ConnectionState s, std::chrono::milliseconds limit) const {
  return wait_states([s](const auto& v) { return !v.empty() && v.back() == s; }, limit);
}

bool Events::wait_gathered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return !candidates_.empty() && candidates_.back() == "end"; });
}

Peer make_peer(runtime::Runtime& rt, AgentConfig config, std::shared_ptr<std::weak_ptr<Agent>> to) {
  Peer p;
  auto made = rt.block_on(Agent::new_agent(std::move(config)));
  // The outer result is that of running the task, the inner one that of new_agent(). If either
  // failed, the Peer goes back with a null agent, which gather_both() checks for.
  if (!made || !*made) return p;
  p.agent = **made;
  auto events = p.events;
  auto share = p.share_candidates;
  p.agent->on_connection_state_change([events](ConnectionState s) { return on_state(events, s); });
  p.agent->on_candidate([events, to, share](CandidatePtr c) { return on_candidate(events, to, share, std::move(c)); });
  return p;
}

PeerPair make_pair(runtime::Runtime& rt, AgentConfig a, AgentConfig b) { return make_pair(rt, rt, std::move(a), std::move(b)); }

PeerPair make_pair(runtime::Runtime& rt_a, runtime::Runtime& rt_b, AgentConfig a, AgentConfig b) {
  a.is_controlling = true;
  // Each agent's handler needs a way to reach the other agent, which does not exist yet. So both
  // get an empty cell first, and the cells are filled once both agents are made.
  auto to_b = std::make_shared<std::weak_ptr<Agent>>();
  auto to_a = std::make_shared<std::weak_ptr<Agent>>();
  PeerPair p{make_peer(rt_a, std::move(a), to_b), make_peer(rt_b, std::move(b), to_a)};
  *to_b = p.b.agent;
  *to_a = p.a.agent;
  return p;
}

bool gather_both(PeerPair& p, std::chrono::milliseconds limit) {
  if (!p.a.agent || !p.b.agent) return false;
  // Both sides start before either is waited for. The limit then applies to each wait in turn, so
  // a limit of 5 s can take up to 10 s in all.
  if (!p.a.agent->gather_candidates() || !p.b.agent->gather_candidates()) return false;
  return p.a.events->wait_gathered(limit) && p.b.events->wait_gathered(limit);
}

namespace {
using ConnResult = std::expected<std::shared_ptr<AgentConn>, tavrin::ice::error::Error>;

boost::asio::awaitable<ConnResult> run_connect(std::shared_ptr<Agent> self, std::shared_ptr<Agent> other, bool dial,
                                               runtime::Receiver<std::monostate> cancel) {
  // Reads the credentials straight from the other agent, in place of a signalling exchange.
  auto creds = co_await other->get_local_user_credentials();
  if (dial) co_return co_await self->dial(std::move(cancel), creds.first, creds.second);
  co_return co_await self->accept(std::move(cancel), creds.first, creds.second);
}

// Echoes until aborted (a retried datagram is echoed again).
boost::asio::awaitable<int> echo_server(std::shared_ptr<AgentConn> conn) {
  std::vector<std::uint8_t> buf(1500);
  int n = 0;
  for (;; ++n) {
    auto got = co_await conn->recv(buf);
    if (!got) break;
    auto sent = co_await conn->send(std::span(buf.data(), *got));
    if (!sent) break;
  }
  co_return n;
}

// `size` must be at least 2, to hold the number, and at most 1500, to fit the receive buffer. The
// number goes low byte first: 300 is sent as 0x2C, 0x01. It repeats after 65536 datagrams.
boost::asio::awaitable<int> echo_client(std::shared_ptr<AgentConn> conn, int count, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  std::vector<std::uint8_t> in(1500);
  int n = 0;
  for (int i = 0; i < count; ++i) {
    out[0] = static_cast<std::uint8_t>(i);
    out[1] = static_cast<std::uint8_t>(i >> 8);
    // A datagram lost on the way is sent again after a short wait; echoes of earlier tries that
    // arrive late are skipped by their number.
    for (int attempt = 0; attempt < 25; ++attempt) {
      const auto sent = co_await conn->send(out);
      if (!sent) co_return n;
      bool matched = false;
      // Keeps reading past echoes that don't match, and gives up the attempt on a receive error or
      // after 200 ms without a datagram. With no replies at all, 25 attempts take about 5 s.
      for (;;) {
        auto got = co_await runtime::with_timeout(std::chrono::milliseconds(200), conn->recv(in));
        if (!got || !*got) break;
        if (**got == size && in[0] == out[0] && in[1] == out[1]) {
          matched = true;
          break;
        }
      }
      if (matched) {
        ++n;
        break;
      }
    }
    // On success `n` has just become i + 1. Stopping at the first gap means the result counts an
    // unbroken run from number 0.
    if (n != i + 1) break;  // this one never came back
  }
  co_return n;
}
}  // namespace

std::pair<std::shared_ptr<AgentConn>, std::shared_ptr<AgentConn>> connect(runtime::Runtime& rt, PeerPair& p) {
  return connect(rt, rt, p);
}

std::pair<std::shared_ptr<AgentConn>, std::shared_ptr<AgentConn>> connect(runtime::Runtime& rt_a, runtime::Runtime& rt_b,
                                                                          PeerPair& p) {
  // Nothing is ever sent on these channels; the senders stay in scope until both joins have
  // returned.
  auto [cancel_a_tx, cancel_a] = runtime::channel<std::monostate>(1);
  auto [cancel_b_tx, cancel_b] = runtime::channel<std::monostate>(1);
  // Both tasks are started before either is joined, because dialling and accepting need each other
  // to finish. Each side's result is then judged separately, so one pointer can be null while the
  // other is set.
  auto ta = rt_a.spawn(run_connect(p.a.agent, p.b.agent, true, std::move(cancel_a)));
  auto tb = rt_b.spawn(run_connect(p.b.agent, p.a.agent, false, std::move(cancel_b)));
  auto ra = std::move(ta).blocking_join();
  auto rb = std::move(tb).blocking_join();
  std::shared_ptr<AgentConn> ca = ra && *ra ? **ra : nullptr;
  std::shared_ptr<AgentConn> cb = rb && *rb ? **rb : nullptr;
  return {ca, cb};
}

int echo(runtime::Runtime& rt, const std::shared_ptr<AgentConn>& a, const std::shared_ptr<AgentConn>& b, int count,
         std::size_t size) {
  auto server = rt.spawn(echo_server(b));
  auto got = rt.block_on(echo_client(a, count, size));
  // The server would otherwise go on until its connection fails. A result of -1 means the client
  // task itself failed; lost datagrams give a count below `count` instead.
  server.abort();
  return got ? *got : -1;
}

int echo_with(runtime::Runtime& rt, const std::shared_ptr<AgentConn>& conn, int count, std::size_t size) {
  auto got = rt.block_on(echo_client(conn, count, size));
  return got ? *got : -1;
}

}  // namespace tavrin::test::ice
