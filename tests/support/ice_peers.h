#pragma once

// Two ICE agents wired to each other the way a signalling channel would: each gathered candidate
// travels as its candidate line to the other agent. Records every state change and the end of
// gathering, and lets a plain test thread wait for them with a deadline.

#include "ice/agent/agent.h"
#include "runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::test::ice {

using tavrin::ice::agent::Agent;
using tavrin::ice::agent::agent_config::AgentConfig;
using tavrin::ice::state::ConnectionState;

// Closes `a`, whatever the close reports: the end of a test.
inline boost::asio::awaitable<void> close_agent(std::shared_ptr<Agent> a) { (void)co_await a->close(); }

// What one agent's handlers saw.
class Events {
 public:
  void push_state(ConnectionState s);
  void push_candidate(const std::shared_ptr<tavrin::ice::candidate::Candidate>& c);
  std::vector<ConnectionState> states() const;
  std::vector<std::string> candidates() const;  // candidate lines; "end" for the end event
  // Waits until `pred` holds over the recorded states; false when `limit` passes first.
  bool wait_states(const std::function<bool(const std::vector<ConnectionState>&)>& pred,
                   std::chrono::milliseconds limit) const;
  bool wait_state(ConnectionState s, std::chrono::milliseconds limit) const;
  bool wait_gathered(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<ConnectionState> states_;
  std::vector<std::string> candidates_;
};

struct Peer {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Whether this peer's candidates reach the other side (off: the other sees only prflx).
  std::shared_ptr<std::atomic<bool>> share_candidates = std::make_shared<std::atomic<bool>>(true);
};

// Builds an agent on the calling plain thread and installs recording handlers; the candidates it
// gathers go to `*to` once set (marshalled and read back, never the object itself). Held weakly:
// two agents holding each other through their handlers would never be freed.
Peer make_peer(runtime::Runtime& rt, AgentConfig config, std::shared_ptr<std::weak_ptr<Agent>> to);

struct PeerPair {
  Peer a;  // controlling
  Peer b;  // controlled
};
PeerPair make_pair(runtime::Runtime& rt, AgentConfig a, AgentConfig b);

// Gathers on both and waits for both end events.
bool gather_both(PeerPair& p, std::chrono::milliseconds limit);

// a dials, b accepts; each with the other's credentials. The transports, or nullptr on failure.
std::pair<std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>,
          std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>>
connect(runtime::Runtime& rt, PeerPair& p);
// The same with each side's connect on its own runtime (agents in different namespaces).
std::pair<std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>,
          std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>>
connect(runtime::Runtime& rt_a, runtime::Runtime& rt_b, PeerPair& p);
// make_pair with each agent made on its own runtime.
PeerPair make_pair(runtime::Runtime& rt_a, runtime::Runtime& rt_b, AgentConfig a, AgentConfig b);

// a sends `count` numbered datagrams one at a time and waits for each to come back from b.
// The number echoed, which is `count` on success.
int echo(runtime::Runtime& rt, const std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>& a,
         const std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>& b, int count, std::size_t size = 100);

// Only the sending side of echo(), against a peer that echoes by itself.
int echo_with(runtime::Runtime& rt, const std::shared_ptr<tavrin::ice::agent::agent_transport::AgentConn>& conn,
              int count, std::size_t size = 100);

}  // namespace tavrin::test::ice
