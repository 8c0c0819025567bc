// Agents over the in-memory network: gathering, registration, checks, nomination, the
// transport, state changes under silence, restart and close.

#include "ice/agent/agent.h"

#include "ice/candidate/candidate_base.h"
#include "ice/candidate/candidate_host.h"
#include "logs/capture.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "stun/ice_attributes.h"
#include "stun/integrity.h"
#include "stun/text_attribute.h"
#include "stun/xor_address.h"
#include "tests/support/ice_peers.h"
#include "vnet/virtual_net.h"

#include <gtest/gtest.h>

namespace tavrin::ice::agent {
namespace {

using namespace std::chrono_literals;
using agent_config::AgentConfig;
using candidate::CandidateType;
using error::Error;
using network_type::NetworkType;
using state::ConnectionState;
using tavrin::test::ice::close_agent;
namespace ip = boost::asio::ip;
using tavrin::test::ice::Events;
using tavrin::test::ice::PeerPair;

constexpr auto LIMIT = 10s;

// TAVRIN_LOG=trace shows the agents at work.
const bool logging = std::getenv("TAVRIN_LOG") != nullptr && logs::init_from_env();

struct World {
  std::shared_ptr<vnet::Router> router = std::make_shared<vnet::Router>();
  std::shared_ptr<vnet::VirtualNet> net_a =
      std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {"192.0.2.1", "127.0.0.1", "::1"}));
  std::shared_ptr<vnet::VirtualNet> net_b = std::make_shared<vnet::VirtualNet>(router, vnet::one_interface("eth0", {"192.0.2.2"}));
};

AgentConfig host_config(std::shared_ptr<vnet::Net> net) {
  AgentConfig c;
  c.net = std::move(net);
  c.network_types = {NetworkType::Udp4, NetworkType::Udp6};
  c.candidate_types = {CandidateType::Host};
  return c;
}

TEST(AgentVnet, GatheringYieldsHostCandidatesThenTheEndEventAndSkipsLoopback) {
  runtime::Runtime rt;
  World w;
  auto p = tavrin::test::ice::make_peer(rt, host_config(w.net_a), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent);
  ASSERT_TRUE(p.agent->gather_candidates());
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  const auto lines = p.events->candidates();
  ASSERT_EQ(lines.size(), 2u);
  // The priority follows the ICE formula: host type preference 126 * 2^24 + local preference 65535
  // * 2^8 + (256 - component 1) = 2113929216 + 16776960 + 255 = 2130706431.
  EXPECT_NE(lines[0].find(" udp 2130706431 192.0.2.1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" typ host"), std::string::npos);
  EXPECT_EQ(lines[1], "end");
  EXPECT_EQ(p.agent->gathering_state(), GatheringState::Complete);
  EXPECT_EQ(p.agent->gather_candidates().error().kind(), Error::Kind::ErrMultipleGatherAttempted);
  rt.block_on(close_agent(p.agent));
}

// A peer-reflexive candidate is learnt from checks, not gathered, so asking for that type alone
// leaves nothing to find. The end event must still arrive, or a caller waiting for it would hang.
TEST(AgentVnet, GatherNeedsAHandlerAndPeerReflexiveTypeGivesOnlyTheEnd) {
  runtime::Runtime rt;
  World w;
  auto cfg = host_config(w.net_a);
  cfg.candidate_types = {CandidateType::PeerReflexive};
  auto a = rt.block_on(Agent::new_agent(std::move(cfg))).value().value();
  EXPECT_EQ(a->gather_candidates().error().kind(), Error::Kind::ErrNoOnCandidateHandler);
  // The refusal must leave the state alone: the same agent has to accept gather_candidates once a
  // handler is set.
  EXPECT_EQ(a->gathering_state(), GatheringState::New);
  auto events = std::make_shared<Events>();
  a->on_candidate([events](std::shared_ptr<candidate::Candidate> c) -> boost::asio::awaitable<void> {
    events->push_candidate(c);
    co_return;
  });
  ASSERT_TRUE(a->gather_candidates());
  ASSERT_TRUE(events->wait_gathered(LIMIT));
  EXPECT_EQ(events->candidates(), std::vector<std::string>{"end"});
  rt.block_on(close_agent(a));
}

// A relay task that registers its candidate only after the URL loop has met a bad URL.
boost::asio::awaitable<void> slow_relay(std::shared_ptr<runtime::CancelToken> go, url::Url, std::string,
                                        std::shared_ptr<vnet::Net> net, std::shared_ptr<agent_internal::AgentInternal> ai) {
  (void)co_await go->cancelled();
  candidate::candidate_host::CandidateHostConfig cfg;  // stands in for the relay candidate
  cfg.base_config.network = "udp";
  cfg.base_config.address = "192.0.2.1";
  cfg.base_config.port = 7000;
  cfg.base_config.component = 1;
  cfg.base_config.conn = net->bind_udp({ip::make_address("192.0.2.1"), 7000}).value();
  (void)co_await ai->add_candidate(std::move(cfg).new_candidate_host().value());
}

// The URLs are good, bad, good. The first starts a relay task that blocks on go, and the bad one
// ends the loop, so the third starts nothing. The end event must still wait for the first task,
// which is held back until the log shows that the bad URL was met.
TEST(AgentVnet, EndOfGatheringWaitsForRelayTasksStartedBeforeABadUrl) {
  runtime::Runtime rt;
  World w;
  logs::Capture capture;
  auto go = std::make_shared<runtime::CancelToken>();
  // A plain lambda that forwards to a coroutine: slow_relay keeps go and the arguments in its own
  // frame, whereas a coroutine lambda would reach its capture through the lambda object.
  install_relay_task([go](url::Url u, std::string n, std::shared_ptr<vnet::Net> net,
                          std::shared_ptr<agent_internal::AgentInternal> ai) {
    return slow_relay(go, std::move(u), std::move(n), std::move(net), std::move(ai));
  });
  auto cfg = host_config(w.net_a);
  cfg.candidate_types = {CandidateType::Relay};
  auto good = url::Url::parse_url("turn:192.0.2.2").value();
  good.username = "user";
  good.password = "pass";
  auto bad = url::Url::parse_url("turn:192.0.2.3").value();  // no user name
  cfg.urls = {good, bad, good};
  auto p = tavrin::test::ice::make_peer(rt, std::move(cfg), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent->gather_candidates());
  while (!capture.has("[controlled]:Failed to gather relay candidates: ErrUsernameEmpty")) std::this_thread::yield();
  go->cancel();
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  const auto lines = p.events->candidates();
  ASSERT_EQ(lines.size(), 2u);  // the one relay task started, then the end
  EXPECT_NE(lines[0].find(" 7000 typ host"), std::string::npos);
  // The installed task is not tied to this agent, so it is removed here; the next test relies on
  // the ordinary relay handling.
  install_relay_task(nullptr);
  rt.block_on(close_agent(p.agent));
}

// Both URLs have credentials, so they get past the user name test and fail on their transport:
// turns over UDP, and TCP on a virtual network. Each logs its own warning, and gathering still
// finishes.
TEST(AgentVnet, RelayUrlsTheRelayTaskCannotServeGiveAWarningEachAndNoCandidate) {
  runtime::Runtime rt;
  World w;
  logs::Capture capture;
  auto cfg = host_config(w.net_a);
  cfg.candidate_types = {CandidateType::Relay};
  for (const char* text : {"turns:192.0.2.2:5349?transport=udp", "turn:192.0.2.2:3478?transport=tcp"}) {
    auto u = url::Url::parse_url(text).value();
    u.username = "user";
    u.password = "pass";
    cfg.urls.push_back(u);
  }
  auto p = tavrin::test::ice::make_peer(rt, std::move(cfg), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent->gather_candidates());
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  EXPECT_EQ(p.events->candidates(), std::vector<std::string>{"end"});
  EXPECT_TRUE(capture.has("[controlled]: Unable to handle URL in gather_candidates_relay"));
  EXPECT_TRUE(capture.has("[controlled]: TURN over TCP is unavailable with vnet"));
  rt.block_on(close_agent(p.agent));
}

// Registers a candidate on an agent that is already closed and reports two facts as one string:
// whether the candidate went into the local table, and whether its port can be bound again.
boost::asio::awaitable<std::string> add_after_close(std::shared_ptr<Agent> a, std::shared_ptr<vnet::Net> net) {
  (void)co_await a->close();
  candidate::candidate_host::CandidateHostConfig cfg;
  cfg.base_config.network = "udp";
  cfg.base_config.address = "192.0.2.1";
  cfg.base_config.port = 7100;
  cfg.base_config.component = 1;
  // This handle stays alive to the end of the coroutine, so the port can come free only through an
  // explicit close, not because the last owner of the socket went away.
  auto conn = net->bind_udp({ip::make_address("192.0.2.1"), 7100}).value();
  cfg.base_config.conn = conn;
  auto c = std::move(cfg).new_candidate_host().value();
  (void)co_await a->internal()->add_candidate(c);
  auto table = co_await agent_internal::locked(a->internal()->local_candidates);
  const bool filed = !table->empty();
  // Its socket is closed: the port is free again.
  const bool released = net->bind_udp({ip::make_address("192.0.2.1"), 7100}).has_value();
  co_return fmt::format("filed={} released={}", filed, released);
}

TEST(AgentVnet, CandidateRegisteredAfterCloseIsClosedAtOnce) {
  runtime::Runtime rt;
  World w;
  auto p = tavrin::test::ice::make_peer(rt, host_config(w.net_a), std::make_shared<std::weak_ptr<Agent>>());
  EXPECT_EQ(rt.block_on(add_after_close(p.agent, w.net_a)).value(), "filed=false released=true");
  EXPECT_TRUE(p.events->candidates().empty());
}

boost::asio::awaitable<std::pair<std::size_t, std::size_t>> flood(std::shared_ptr<Agent> a) {
  auto ai = a->internal();
  for (int i = 0; i < 150; ++i) {
    auto c = candidate::candidate_base::unmarshal_candidate(
        fmt::format("1 1 udp 2130706431 192.0.2.{} {} typ host", 100 + i % 100, 9000 + i));
    co_await ai->add_remote_candidate(c.value());
  }
  // The table groups candidates by network type, so the total is a sum over its lists. Its lock is
  // released before the check list is locked.
  std::size_t remotes = 0;
  {
    auto table = co_await agent_internal::locked(ai->remote_candidates);
    for (auto& [nt, list] : *table) remotes += list.size();
  }
  auto list = co_await agent_internal::locked(ai->agent_conn->checklist);
  co_return std::pair{remotes, list->size()};
}

// Gathering comes first because a pair needs a local candidate. The 150 candidates must stay above
// both limits; if a limit is raised past that, the equalities no longer show a cap.
TEST(AgentVnet, RemoteCandidatesAndPairsAreCapped) {
  runtime::Runtime rt;
  World w;
  auto p = tavrin::test::ice::make_peer(rt, host_config(w.net_a), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent->gather_candidates());
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  auto [remotes, pairs] = rt.block_on(flood(p.agent)).value();
  EXPECT_EQ(remotes, agent_internal::MAX_REMOTE_CANDIDATES);
  EXPECT_EQ(pairs, agent_internal::MAX_CANDIDATE_PAIRS);
  rt.block_on(close_agent(p.agent));
}

// The address ends in .local, a name that needs mDNS to resolve. Adding it still returns success,
// so the log is where the caller can learn that it was ignored.
TEST(AgentVnet, RemoteMdnsCandidateWithMdnsDisabledIsIgnoredWithAWarning) {
  runtime::Runtime rt;
  World w;
  logs::Capture capture;
  auto a = rt.block_on(Agent::new_agent(host_config(w.net_a))).value().value();
  auto c = candidate::candidate_base::unmarshal_candidate("1 1 udp 2130706431 abc.local 9 typ host").value();
  ASSERT_TRUE(a->add_remote_candidate(c));
  EXPECT_TRUE(capture.has("remote mDNS candidate added, but mDNS is disabled: (abc.local)"));
  rt.block_on(close_agent(a));
}

TEST(AgentVnet, ANullRemoteCandidateIsRefused) {
  runtime::Runtime rt;
  World w;
  auto a = rt.block_on(Agent::new_agent(host_config(w.net_a))).value().value();
  const auto added = a->add_remote_candidate(nullptr);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "remote candidate is null");
  rt.block_on(close_agent(a));
}

// Waits until both agents have gathered; the caller still has to run connect. A failure is
// recorded by EXPECT, since ASSERT cannot be used in a function that returns a value.
PeerPair connected_pair(runtime::Runtime& rt, World& w, AgentConfig ca, AgentConfig cb) {
  auto p = tavrin::test::ice::make_pair(rt, std::move(ca), std::move(cb));
  EXPECT_TRUE(tavrin::test::ice::gather_both(p, LIMIT));
  (void)w;
  return p;
}

// The full run: connect, echo data, refuse a second start, close, and refuse further use. The
// state list is read after close, when it must hold exactly Checking, Connected and Closed.
TEST(AgentVnet, TwoAgentsConnectAndEcho) {
  runtime::Runtime rt;
  World w;
  auto p = connected_pair(rt, w, host_config(w.net_a), host_config(w.net_b));
  auto [ca, cb] = tavrin::test::ice::connect(rt, p);
  ASSERT_TRUE(ca && cb);
  EXPECT_TRUE(p.a.events->wait_state(ConnectionState::Connected, LIMIT));
  EXPECT_TRUE(p.b.events->wait_state(ConnectionState::Connected, LIMIT));
  // Both sides must have settled on the same path: a's remote address is b's local one.
  EXPECT_EQ(ca->remote_addr()->to_string(), cb->local_addr()->to_string());
  EXPECT_EQ(tavrin::test::ice::echo(rt, ca, cb, 1000), 1000);

  // A second dial on a started agent.
  auto [tx, rx] = runtime::channel<Unit>(1);
  auto again = rt.block_on(p.a.agent->dial(std::move(rx), "abc", "0123456789abcdef")).value();
  EXPECT_EQ(again.error().kind(), Error::Kind::ErrMultipleStart);

  rt.block_on(close_agent(p.a.agent));
  rt.block_on(close_agent(p.b.agent));
  const auto states = p.a.events->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states, (std::vector{ConnectionState::Checking, ConnectionState::Connected, ConnectionState::Closed}));
  EXPECT_EQ(rt.block_on(p.a.agent->close()).value().error().kind(), Error::Kind::ErrClosed);
  EXPECT_EQ(rt.block_on(p.a.agent->restart("", "")).value().error().kind(), Error::Kind::ErrClosed);
  EXPECT_EQ(p.a.events->states().size(), 3u);  // no second Closed
}

// b knows a's candidate and sends checks; a was told nothing, so it has to build its remote
// candidate from the source address of those checks, which makes its type peer-reflexive.
TEST(AgentVnet, PeerReflexiveWhenOneSideWithholdsItsCandidates) {
  runtime::Runtime rt;
  World w;
  auto p = tavrin::test::ice::make_pair(rt, host_config(w.net_a), host_config(w.net_b));
  p.b.share_candidates->store(false);  // a learns of b only from b's checks
  ASSERT_TRUE(tavrin::test::ice::gather_both(p, LIMIT));
  auto [ca, cb] = tavrin::test::ice::connect(rt, p);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->get_selected_pair()->remote->candidate_type(), CandidateType::PeerReflexive);
  EXPECT_EQ(tavrin::test::ice::echo(rt, ca, cb, 50), 50);
  rt.block_on(close_agent(p.a.agent));
  rt.block_on(close_agent(p.b.agent));
}

// Silences the network twice. The first time it is opened again at Disconnected, and the
// connection recovers without help; the second time it stays shut until both have Failed, and a
// restart on both sides brings them back.
TEST(AgentVnet, SilenceGivesDisconnectedThenConnectedThenFailedAndRestartReconnects) {
  runtime::Runtime rt;
  World w;
  auto ca_cfg = host_config(w.net_a);
  auto cb_cfg = host_config(w.net_b);
  for (auto* c : {&ca_cfg, &cb_cfg}) {
    // Short values keep the test quick, but their order matters: keepalives at 100 ms leave room
    // for about four within the 400 ms timeout, so ordinary traffic is not taken for silence.
    c->disconnected_timeout = 400ms;
    c->failed_timeout = 800ms;
    c->keepalive_interval = 100ms;
    c->check_interval = 50ms;
  }
  auto p = connected_pair(rt, w, ca_cfg, cb_cfg);
  auto [ca, cb] = tavrin::test::ice::connect(rt, p);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(p.a.events->wait_state(ConnectionState::Connected, LIMIT));

  // A filter that returns true for each packet cuts both directions; a null filter opens the
  // network again.
  w.router->set_filter([](const runtime::SocketAddr&, const runtime::SocketAddr&) { return true; });
  ASSERT_TRUE(p.a.events->wait_state(ConnectionState::Disconnected, LIMIT));
  // Must happen before the failure timeout runs out too, or the agent would go on to Failed.
  w.router->set_filter(nullptr);
  ASSERT_TRUE(p.a.events->wait_state(ConnectionState::Connected, LIMIT));
  w.router->set_filter([](const runtime::SocketAddr&, const runtime::SocketAddr&) { return true; });
  ASSERT_TRUE(p.a.events->wait_state(ConnectionState::Failed, LIMIT));
  ASSERT_TRUE(p.b.events->wait_state(ConnectionState::Failed, LIMIT));
  w.router->set_filter(nullptr);

  // ICE restart on both sides: fresh credentials, a new gathering, the peer's new credentials.
  for (auto* peer : {&p.a, &p.b}) ASSERT_TRUE(rt.block_on(peer->agent->restart("", "")).value());
  // Read after the restart, which replaced them, and handed over crosswise: each side needs the
  // other's new fragment and password for its checks.
  auto [ua, pa] = rt.block_on(p.a.agent->get_local_user_credentials()).value();
  auto [ub, pb] = rt.block_on(p.b.agent->get_local_user_credentials()).value();
  ASSERT_TRUE(rt.block_on(p.a.agent->set_remote_credentials(ub, pb)).value());
  ASSERT_TRUE(rt.block_on(p.b.agent->set_remote_credentials(ua, pa)).value());
  ASSERT_TRUE(p.a.agent->gather_candidates());
  ASSERT_TRUE(p.b.agent->gather_candidates());
  ASSERT_TRUE(p.a.events->wait_state(ConnectionState::Connected, LIMIT));
  ASSERT_TRUE(p.b.events->wait_state(ConnectionState::Connected, LIMIT));
  // The same ca and cb as before the restart: the transport objects stay valid and carry data over
  // the new pair.
  EXPECT_EQ(tavrin::test::ice::echo(rt, ca, cb, 100), 100);
  const auto states = p.a.events->states();
  // The whole history in order. The second silence passes through Disconnected on its way to
  // Failed, and the restart goes back to Checking.
  const std::vector<ConnectionState> expected = {ConnectionState::Checking,     ConnectionState::Connected,
                                                 ConnectionState::Disconnected, ConnectionState::Connected,
                                                 ConnectionState::Disconnected, ConnectionState::Failed,
                                                 ConnectionState::Checking,     ConnectionState::Connected};
  EXPECT_EQ(states, expected);
  rt.block_on(close_agent(p.a.agent));
  rt.block_on(close_agent(p.b.agent));
}

}  // namespace
}  // namespace tavrin::ice::agent

namespace tavrin::ice::agent {
namespace {

// Counts packets of any kind until none has come for the quiet time or the socket fails. Each
// packet restarts that time, so the sender must have stopped for the count to end.
boost::asio::awaitable<int> count_requests(std::shared_ptr<runtime::PacketConn> silent, std::chrono::milliseconds quiet) {
  std::vector<std::uint8_t> buf(1500);
  int n = 0;
  for (;;) {
    auto r = co_await runtime::with_timeout(quiet, silent->recv_from(buf));
    if (!r || !*r) co_return n;
    ++n;
  }
}

// Reads the first pair's state. Unspecified stands for an empty list, so a polling caller simply
// goes on until the pair exists.
boost::asio::awaitable<candidate::CandidatePairState> only_pair_state(std::shared_ptr<Agent> a) {
  auto list = co_await agent_internal::locked(a->internal()->agent_conn->checklist);
  co_return list->empty() ? candidate::CandidatePairState::Unspecified : list->front()->state();
}

// With max_binding_requests at 2 the agent sends 2 + 1 = 3 checks and then marks the pair Failed.
// The dial does not end with that, so the test cancels it.
TEST(AgentVnet, APeerThatNeverAnswersGetsMaxPlusOneChecksThenThePairFails) {
  runtime::Runtime rt;
  World w;
  auto cfg = host_config(w.net_a);
  cfg.max_binding_requests = 2;
  cfg.check_interval = 20ms;
  auto p = tavrin::test::ice::make_peer(rt, std::move(cfg), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent->gather_candidates());
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  auto silent = w.net_b->bind_udp({ip::make_address("192.0.2.2"), 6000}).value();
  auto remote = candidate::candidate_base::unmarshal_candidate("1 1 udp 2130706431 192.0.2.2 6000 typ host").value();
  ASSERT_TRUE(p.agent->add_remote_candidate(remote));
  auto [tx, rx] = runtime::channel<Unit>(1);
  // Runs in the background: with a silent peer it would not return, and the test has to watch the
  // pair meanwhile.
  auto dial = rt.spawn(p.agent->dial(std::move(rx), "abcd", "0123456789abcdef"));
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (rt.block_on(only_pair_state(p.agent)).value() != candidate::CandidatePairState::Failed &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(rt.block_on(only_pair_state(p.agent)).value(), candidate::CandidatePairState::Failed);
  // The virtual network delivers at once: every check sent is queued at the silent socket.
  EXPECT_EQ(rt.block_on(count_requests(silent, 100ms)).value(), 3);
  { auto cancel = std::move(tx); }
  // The block above destroyed the sender, which the dial takes as the caller's cancellation;
  // joining before that would wait for a dial that has no other reason to end.
  auto r = std::move(dial).blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().kind(), Error::Kind::ErrCanceledByCaller);
  rt.block_on(close_agent(p.agent));
}

}  // namespace
}  // namespace tavrin::ice::agent

namespace tavrin::ice::agent {
namespace {

// A scripted peer on a raw socket: what the agent answers to hand-made requests.
struct Answer {
  // Stays false when no matching success response came in time; the other fields then keep their
  // defaults.
  bool answered = false;
  bool integrity_ok = false;
  bool fingerprint_ok = false;
  std::string mapped;
};

// Sends one request and reads until its success response comes. The 300 ms apply to each read, not
// to the whole wait. An error response is passed over, so answered is false for a refusal as well
// as for silence.
boost::asio::awaitable<Answer> ask(std::shared_ptr<runtime::PacketConn> peer, runtime::SocketAddr agent,
                                   stun::Message request, std::string local_pwd) {
  Answer a;
  (void)co_await peer->send_to(request.raw(), agent);
  std::vector<std::uint8_t> buf(1500);
  std::optional<stun::Message> m;
  // The agent's own checks towards the peer may come first: only our answer counts.
  while (!m) {
    auto r = co_await runtime::with_timeout(300ms, peer->recv_from(buf));
    if (!r || !*r) co_return a;
    auto got = stun::Message::decode(std::span(buf.data(), (*r)->first));
    if (got && got->type() == stun::BINDING_SUCCESS && got->transaction_id() == request.transaction_id()) m = *got;
  }
  a.answered = true;
  a.integrity_ok = stun::MessageIntegrity::short_term(local_pwd).check(*m).has_value();
  a.fingerprint_ok = stun::Fingerprint::check(*m).has_value();
  stun::XorMappedAddress x;
  if (x.get_from(*m)) a.mapped = runtime::SocketAddr{x.ip, x.port}.to_string();
  co_return a;
}

// Tie-breaker and priority are both 1, since the tests using this look at credentials only. The
// callers pass false, the controlling attribute, which does not conflict with an accepting agent.
stun::Message request(const std::string& username, const std::string& pwd, bool controlled_attr) {
  const stun::Username user(username);
  const auto mi = stun::MessageIntegrity::short_term(pwd);
  if (controlled_attr) {
    return stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), user,
                                stun::IceControlled(1), stun::Priority(1), mi, stun::Fingerprint{})
        .value();
  }
  return stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), user,
                              stun::IceControlling(1), stun::Priority(1), mi, stun::Fingerprint{})
      .value();
}

// One raw socket plays the peer. Plain data from an unknown address is dropped with a warning, two
// checks with wrong credentials get no success response, and the valid check gets a signed one.
TEST(AgentVnet, InboundRequestsAreCheckedAndAnsweredAndUnknownDataIsDropped) {
  runtime::Runtime rt;
  World w;
  auto p = tavrin::test::ice::make_peer(rt, host_config(w.net_a), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(p.agent->gather_candidates());
  ASSERT_TRUE(p.events->wait_gathered(LIMIT));
  auto local = candidate::candidate_base::unmarshal_candidate(p.events->candidates()[0]).value();
  const runtime::SocketAddr agent_addr = local->addr();
  auto peer = w.net_b->bind_udp({ip::make_address("192.0.2.2"), 6100}).value();
  auto [tx, rx] = runtime::channel<Unit>(1);
  const std::string remote_ufrag = "peer";
  const std::string remote_pwd = "peer-password-0123";
  auto accept = rt.spawn(p.agent->accept(std::move(rx), remote_ufrag, remote_pwd));  // controlled
  auto creds = rt.block_on(p.agent->get_local_user_credentials()).value();
  const std::string username = creds.first + ":" + remote_ufrag;

  logs::Capture capture;
  // Data before the address is a remote candidate: dropped with a warning.
  const std::uint8_t data[] = {1, 2, 3};
  (void)rt.block_on(peer->send_to(data, agent_addr));

  struct Case {
    const char* name;
    stun::Message m;
    bool answered;
  };
  // The first two requests each break one credential: the right name signed with a wrong password,
  // and the right password with the name's halves swapped. The valid check comes last, since after
  // it the peer's address can count as a known remote candidate.
  const Case cases[] = {
      {"wrong integrity key", request(username, "not-the-password", false), false},
      {"wrong user name", request(remote_ufrag + ":" + creds.first, creds.second, false), false},
      {"valid check", request(username, creds.second, false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = rt.block_on(ask(peer, agent_addr, c.m, creds.second)).value();
    EXPECT_EQ(a.answered, c.answered);
    if (c.answered) {
      EXPECT_TRUE(a.integrity_ok);
      EXPECT_TRUE(a.fingerprint_ok);
      // The address the peer's socket is bound to, as nothing between the two rewrites it.
      EXPECT_EQ(a.mapped, "192.0.2.2:6100");
    }
  }
  // Looked for only now: the send does not wait for the agent to read the packet, but the check
  // answered since then arrived after it on the same socket.
  EXPECT_TRUE(capture.has("[controlled]: Discarded message, not a valid remote candidate"));
  { auto cancel = std::move(tx); }
  (void)std::move(accept).blocking_join();
  rt.block_on(close_agent(p.agent));
}

// ---- role conflicts -------------------------------------------------------------------------

// A peer on a raw socket claiming the agent's own role. On the request side it sends a check of
// its own; on the response side it answers the agent's first check as such a peer would (487 when
// its tie-breaker is the larger, success when it gave way). The agent must end up in the role
// the tie-breakers give it and check in that role.
struct ConflictCase {
  const char* name;
  bool controlling;   // the agent's role, and the peer's claim
  bool peer_larger;   // the peer's tie-breaker against the agent's
  bool request_side;  // the peer's check, or its answer to ours
  bool expect_487;    // the agent answers the peer's check with 487
  // In each case the opposite of peer_larger: the side with the larger tie-breaker ends up
  // controlling.
  bool ends_controlling;
};

// Messages that wanted rejects are thrown away, so a later call cannot see them. The deadline ends
// the loop when unwanted packets keep coming, as each read gets a fresh timeout. Empty on timeout,
// deadline or socket error.
boost::asio::awaitable<std::optional<stun::Message>> next_message(std::shared_ptr<runtime::PacketConn> peer,
                                                                  std::function<bool(const stun::Message&)> wanted) {
  std::vector<std::uint8_t> buf(1500);
  const auto deadline = runtime::Clock::now() + LIMIT;
  while (runtime::Clock::now() < deadline) {
    auto r = co_await runtime::with_timeout(LIMIT, peer->recv_from(buf));
    if (!r || !*r) break;
    auto m = stun::Message::decode(std::span(buf.data(), (*r)->first));
    if (m && wanted(*m)) co_return std::move(*m);
  }
  co_return std::nullopt;
}

bool is_check(const stun::Message& m) { return m.type() == stun::BINDING_REQUEST; }

// Each case starts the agent in the role the peer also claims. With 1000000 against 1000001, a
// controlling agent that gets the peer's check answers it with success and turns controlled;
// against 999999 it keeps its role and answers 487. For a controlled agent the outcomes are
// reversed: it answers 487 to the larger value and takes over on the smaller one.
TEST(AgentVnet, RoleConflictsAreSettledByTheTieBreakers) {
  constexpr std::uint64_t OURS = 1'000'000;
  // On the request side 487 is expected in just the two rows where the agent keeps its starting
  // role; on the answer side expect_487 is not read.
  const ConflictCase cases[] = {
      {"controlling, peer larger, its check", true, true, true, false, false},
      {"controlling, peer smaller, its check", true, false, true, true, true},
      {"controlled, peer larger, its check", false, true, true, true, false},
      {"controlled, peer smaller, its check", false, false, true, false, true},
      {"controlling, peer larger, its answer", true, true, false, false, false},
      {"controlling, peer smaller, its answer", true, false, false, false, true},
      {"controlled, peer larger, its answer", false, true, false, false, false},
      {"controlled, peer smaller, its answer", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt;
    World w;
    auto cfg = host_config(w.net_a);
    cfg.network_types = {NetworkType::Udp4};
    // High enough that checks left unanswered while the test is busy do not fail the pair before
    // the conflict is settled.
    cfg.max_binding_requests = 100;
    auto p = tavrin::test::ice::make_peer(rt, std::move(cfg), std::make_shared<std::weak_ptr<Agent>>());
    ASSERT_TRUE(p.agent->gather_candidates());
    ASSERT_TRUE(p.events->wait_gathered(LIMIT));
    // Set before dial or accept starts the checks, so that they already carry the known value.
    p.agent->internal()->tie_breaker.store(OURS);
    const std::uint64_t theirs = c.peer_larger ? OURS + 1 : OURS - 1;
    auto local = candidate::candidate_base::unmarshal_candidate(p.events->candidates()[0]).value();
    auto peer = w.net_b->bind_udp({ip::make_address("192.0.2.2"), 6200}).value();
    ASSERT_TRUE(p.agent->add_remote_candidate(
        candidate::candidate_base::unmarshal_candidate("1 1 udp 2130706431 192.0.2.2 6200 typ host").value()));
    const std::string peer_ufrag = "peer";
    const std::string peer_pwd = "peer-password-0123";
    auto [tx, rx] = runtime::channel<Unit>(1);
    auto connect = c.controlling ? rt.spawn(p.agent->dial(std::move(rx), peer_ufrag, peer_pwd))
                                 : rt.spawn(p.agent->accept(std::move(rx), peer_ufrag, peer_pwd));
    auto creds = rt.block_on(p.agent->get_local_user_credentials()).value();

    // Used to make sure that the check being answered still carries the attribute of the agent's
    // starting role, without which there would be no conflict.
    const auto claims_ours = [&](const stun::Message& m) {
      return m.contains(c.controlling ? stun::ATTR_ICE_CONTROLLING : stun::ATTR_ICE_CONTROLLED);
    };
    if (c.request_side) {
      const stun::Username user(creds.first + ":" + peer_ufrag);
      const auto mi = stun::MessageIntegrity::short_term(creds.second);
      auto req = c.controlling
                     ? stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), user,
                                            stun::IceControlling(theirs), stun::Priority(1), mi, stun::Fingerprint{})
                     : stun::Message::build(stun::BINDING_REQUEST, stun::TransactionIdSetter::random(), user,
                                            stun::IceControlled(theirs), stun::Priority(1), mi, stun::Fingerprint{});
      ASSERT_TRUE(req);
      (void)rt.block_on(peer->send_to(req->raw(), local->addr()));
      const auto id = req->transaction_id();
      // Takes success and error responses alike, matched by transaction id; the agent's own checks
      // reach the same socket and are skipped.
      auto answer =
          rt.block_on(next_message(peer,
                                   [id](const stun::Message& m) {
                                     return m.type().cls != stun::MessageClass::Request && m.transaction_id() == id;
                                   }))
              .value();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(stun::MessageIntegrity::short_term(creds.second).check(*answer));
      EXPECT_TRUE(stun::Fingerprint::check(*answer));
      if (c.expect_487) {
        ASSERT_EQ(answer->type(), stun::BINDING_ERROR);
        stun::ErrorCodeAttribute code;
        ASSERT_TRUE(code.get_from(*answer));
        EXPECT_EQ(code.code, 487);
      } else {
        EXPECT_EQ(answer->type(), stun::BINDING_SUCCESS);
      }
    } else {
      auto check = rt.block_on(next_message(peer, is_check)).value();
      ASSERT_TRUE(check);
      ASSERT_TRUE(claims_ours(*check));
      // True when the peer keeps its role: it is larger and claims controlling, or smaller and
      // claims controlled. It then answers 487 and the agent has to switch; otherwise the peer has
      // given way and answers success.
      const bool peer_wins = c.peer_larger == c.controlling;
      const auto mi = stun::MessageIntegrity::short_term(peer_pwd);
      const auto addr = local->addr();
      auto answer = peer_wins
                        ? stun::Message::build(stun::TransactionIdSetter::copied_from(*check), stun::BINDING_ERROR,
                                               stun::ErrorCodeAttribute(487, "Role Conflict"), mi, stun::Fingerprint{})
                        : stun::Message::build(stun::TransactionIdSetter::copied_from(*check), stun::BINDING_SUCCESS,
                                               stun::XorMappedAddress(addr.ip, addr.port), mi, stun::Fingerprint{});
      ASSERT_TRUE(answer);
      (void)rt.block_on(peer->send_to(answer->raw(), addr));
    }
    // Checks sent before the agent changed its role may still be queued: the first check in the
    // role it ends in is what counts.
    const auto ends_attr = c.ends_controlling ? stun::ATTR_ICE_CONTROLLING : stun::ATTR_ICE_CONTROLLED;
    // Where the role changes, the proof is a check that carries the new role's attribute, not just
    // the flag read at the end.
    if (c.ends_controlling != c.controlling) {
      auto later =
          rt.block_on(next_message(
                          peer, [ends_attr](const stun::Message& m) { return is_check(m) && m.contains(ends_attr); }))
              .value();
      EXPECT_TRUE(later) << "the agent never checked in its new role";
    } else if (!c.request_side) {
      // The success answer is taken once the pair has succeeded.
      const auto deadline = std::chrono::steady_clock::now() + LIMIT;
      while (rt.block_on(only_pair_state(p.agent)).value() != candidate::CandidatePairState::Succeeded &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(rt.block_on(only_pair_state(p.agent)).value(), candidate::CandidatePairState::Succeeded);
    }
    // For the request-side cases without a role change this is the only test of the final role, as
    // neither branch above applies to them.
    EXPECT_EQ(p.agent->internal()->is_controlling.load(), c.ends_controlling);
    { auto cancel = std::move(tx); }
    (void)std::move(connect).blocking_join();
    rt.block_on(close_agent(p.agent));
  }
}

}  // namespace
}  // namespace tavrin::ice::agent
