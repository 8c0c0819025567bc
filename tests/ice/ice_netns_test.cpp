// Agents on real UDP sockets in two network namespaces joined by a veth (192.0.2.1 and
// 192.0.2.2): server-reflexive gathering from a coturn the test starts, and two agents that
// connect and echo; then our agent against libnice and aioice peers.

#include "ice/agent/agent.h"
#include "ice/candidate/candidate_base.h"
#include "ice/mdns/mdns.h"
#include "ice/util/util.h"
#include "logs/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/ice_peers.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "vnet/native_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace tavrin::ice {
namespace {

using namespace std::chrono_literals;
using agent::Agent;
using agent::agent_config::AgentConfig;
using candidate::CandidateType;
using network_type::NetworkType;
using state::ConnectionState;
namespace ip = boost::asio::ip;

constexpr auto LIMIT = 15s;
const bool logging = std::getenv("TAVRIN_LOG") != nullptr && logs::init_from_env();

class IceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
    ns_ = std::make_unique<test::NetnsPair>();
    ASSERT_TRUE(ns_->ok());
    // Each runtime's workers are started inside their side's namespace and stay there.
    ASSERT_TRUE(ns_->enter('a'));
    rt_a_ = std::make_unique<runtime::Runtime>();
    ASSERT_TRUE(ns_->enter('b'));
    rt_b_ = std::make_unique<runtime::Runtime>();
    ns_->leave();
  }
  void TearDown() override {
    rt_a_.reset();
    rt_b_.reset();
    ns_.reset();
  }

  static AgentConfig config() {
    AgentConfig c;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Host};
    return c;
  }

  std::unique_ptr<test::NetnsPair> ns_;
  std::unique_ptr<runtime::Runtime> rt_a_;
  std::unique_ptr<runtime::Runtime> rt_b_;
  testing::TempDir dir_;
};

boost::asio::awaitable<bool> stun_answers(runtime::SocketAddr server) {
  vnet::NativeNet net(runtime::Runtime::current()->executor());
  auto conn = net.bind_udp({ip::address_v4::any(), 0});
  if (!conn) co_return false;
  auto r = co_await util::stun_request(*conn, server, 200ms);
  (void)co_await (*conn)->close();
  co_return r.has_value();
}

enum class Server { StunOnly, Turn, TurnWithTls };

// A coturn in namespace b on 192.0.2.2:3478 (TLS on 5349; TURN user alice:correct-horse), once
// it answers a Binding request from namespace a; nullptr (and a failure) when it never does.
std::unique_ptr<test::Coturn> start_coturn(test::NetnsPair& ns, runtime::Runtime& rt_a, const testing::TempDir& dir,
                                           Server kind) {
  std::vector<std::string> extra{"--stun-only"};
  if (kind != Server::StunOnly) extra = {"--tls-listening-port=5349", "--lt-cred-mech", "--user=alice:correct-horse"};
  if (kind == Server::TurnWithTls) {
    auto ca = testing::TestCa::create();
    auto cert = ca.issue({}, {"192.0.2.2"});
    std::ofstream(dir.file("cert.pem")) << cert.certificate_pem;
    std::ofstream(dir.file("key.pem")) << cert.private_key_pem;
    std::ofstream(dir.file("ca.pem")) << ca.certificate_pem();
    ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
    extra.push_back("--cert=" + dir.file("cert.pem"));
    extra.push_back("--pkey=" + dir.file("key.pem"));
  }
  auto coturn = std::make_unique<test::Coturn>(
      test::CoturnOptions{.extra = extra, .address = "192.0.2.2", .port = 3478, .prefix = ns.exec_prefix('b')});
  if (!coturn->ready()) {
    ADD_FAILURE() << coturn->log();
    return nullptr;
  }
  const runtime::SocketAddr server{ip::make_address("192.0.2.2"), 3478};
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) up = rt_a.block_on(stun_answers(server)).value_or(false);
  if (!up) {
    ADD_FAILURE() << "coturn did not answer";
    return nullptr;
  }
  return coturn;
}

AgentConfig relay_only(const std::string& url_text) {
  AgentConfig c;
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Relay};
  auto u = url::Url::parse_url(url_text).value();
  u.username = "alice";
  u.password = "correct-horse";
  c.urls = {u};
  return c;
}

TEST_F(IceNetns, GatheringYieldsHostThenServerReflexiveFromCoturnThenTheEnd) {
  auto coturn = start_coturn(*ns_, *rt_a_, dir_, Server::StunOnly);
  ASSERT_TRUE(coturn);

  AgentConfig c = config();
  c.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
  c.urls = {url::Url::parse_url("stun:192.0.2.2:3478").value()};
  auto peer = test::ice::make_peer(*rt_a_, std::move(c), std::make_shared<std::weak_ptr<Agent>>());
  ASSERT_TRUE(peer.agent);
  ASSERT_TRUE(peer.agent->gather_candidates());
  ASSERT_TRUE(peer.events->wait_gathered(LIMIT));
  const auto lines = peer.events->candidates();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(" 192.0.2.1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" typ host"), std::string::npos) << lines[0];
  // No NAT between the namespaces: the mapped address is the host's own.
  EXPECT_NE(lines[1].find(" 192.0.2.1 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" typ srflx raddr 0.0.0.0 rport "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "end");
  (void)rt_a_->block_on(peer.agent->close());
}

TEST_F(IceNetns, TwoAgentsConnectOverRealUdpAndEcho) {
  auto p = test::ice::make_pair(*rt_a_, *rt_b_, config(), config());
  ASSERT_TRUE(p.a.agent && p.b.agent);
  ASSERT_TRUE(test::ice::gather_both(p, LIMIT));
  EXPECT_NE(p.a.events->candidates()[0].find(" 192.0.2.1 "), std::string::npos);
  EXPECT_NE(p.b.events->candidates()[0].find(" 192.0.2.2 "), std::string::npos);
  auto [ca, cb] = test::ice::connect(*rt_a_, *rt_b_, p);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->remote_addr()->to_string().substr(0, 10), "192.0.2.2:");
  EXPECT_EQ(test::ice::echo(*rt_a_, ca, cb, 1000), 1000);
  (void)rt_a_->block_on(p.a.agent->close());
  (void)rt_b_->block_on(p.b.agent->close());
  // State changes reach the handler after close() has returned.
  EXPECT_TRUE(p.a.events->wait_states(
      [](const std::vector<ConnectionState>& s) { return !s.empty() && s.back() == ConnectionState::Closed; }, LIMIT));
}

// Two agents with relay candidates only, through a coturn in namespace b reached by `url`; once
// they echo, coturn is stopped and both agents must notice.
void relay_only_session(test::NetnsPair& ns, runtime::Runtime& rt_a, runtime::Runtime& rt_b,
                        const testing::TempDir& dir, const std::string& url_text, bool tls) {
  auto coturn = start_coturn(ns, rt_a, dir, tls ? Server::TurnWithTls : Server::Turn);
  ASSERT_TRUE(coturn);
  auto p = test::ice::make_pair(rt_a, rt_b, relay_only(url_text), relay_only(url_text));
  ASSERT_TRUE(p.a.agent && p.b.agent);
  ASSERT_TRUE(test::ice::gather_both(p, LIMIT));
  for (const auto& lines : {p.a.events->candidates(), p.b.events->candidates()}) {
    ASSERT_EQ(lines.size(), 2u) << url_text << ": " << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" udp "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" 192.0.2.2 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" typ relay raddr "), std::string::npos) << lines[0];
  }
  auto [ca, cb] = test::ice::connect(rt_a, rt_b, p);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(test::ice::echo(rt_a, ca, cb, 200), 200);

  coturn.reset();
  auto lost = [](const std::vector<ConnectionState>& s) {
    return std::ranges::find(s, ConnectionState::Disconnected) != s.end() ||
           std::ranges::find(s, ConnectionState::Failed) != s.end();
  };
  EXPECT_TRUE(p.a.events->wait_states(lost, 40s)) << "the controlling agent did not notice the relay's loss";
  EXPECT_TRUE(p.b.events->wait_states(lost, 40s)) << "the controlled agent did not notice the relay's loss";
  (void)rt_a.block_on(p.a.agent->close());
  (void)rt_b.block_on(p.b.agent->close());
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(IceNetns, RelayOnlyAgentsConnectThroughCoturnOverUdp) {
  relay_only_session(*ns_, *rt_a_, *rt_b_, dir_, "turn:192.0.2.2:3478?transport=udp", false);
}

TEST_F(IceNetns, RelayOnlyAgentsConnectThroughCoturnOverTcp) {
  relay_only_session(*ns_, *rt_a_, *rt_b_, dir_, "turn:192.0.2.2:3478?transport=tcp", false);
}

TEST_F(IceNetns, RelayOnlyAgentsConnectThroughCoturnOverTls) {
  relay_only_session(*ns_, *rt_a_, *rt_b_, dir_, "turns:192.0.2.2:5349?transport=tcp", true);
}

// The socket address of the agent's first remote ".local" candidate, once resolved.
boost::asio::awaitable<std::string> resolved_mdns_remote(std::shared_ptr<Agent> a) {
  auto table = co_await agent::agent_internal::locked(a->internal()->remote_candidates);
  for (const auto& entry : *table) {
    for (const auto& c : entry.second) {
      if (c->address().ends_with(".local")) co_return c->addr().to_string();
    }
  }
  co_return "";
}

TEST_F(IceNetns, MdnsHostNameIsResolvedByTheOtherAgentAndTheyConnect) {
  AgentConfig gather = config();
  gather.multicast_dns_mode = mdns::MulticastDnsMode::QueryAndGather;
  AgentConfig query = config();
  query.multicast_dns_mode = mdns::MulticastDnsMode::QueryOnly;
  auto p = test::ice::make_pair(*rt_a_, *rt_b_, std::move(gather), std::move(query));
  ASSERT_TRUE(p.a.agent && p.b.agent);
  ASSERT_TRUE(p.a.agent->mdns_conn());
  ASSERT_TRUE(p.b.agent->mdns_conn());
  ASSERT_TRUE(test::ice::gather_both(p, LIMIT));
  const auto line = p.a.events->candidates()[0];
  EXPECT_NE(line.find(" " + p.a.agent->mdns_name() + " "), std::string::npos) << line;
  auto [ca, cb] = test::ice::connect(*rt_a_, *rt_b_, p);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(cb->remote_addr()->to_string().substr(0, 10), "192.0.2.1:");
  EXPECT_EQ(test::ice::echo(*rt_a_, ca, cb, 100), 100);
  std::string resolved;
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (resolved.empty() && std::chrono::steady_clock::now() < deadline) {
    resolved = rt_b_->block_on(resolved_mdns_remote(p.b.agent)).value();
    if (resolved.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(resolved.substr(0, 10), "192.0.2.1:");
  (void)rt_a_->block_on(p.a.agent->close());
  (void)rt_b_->block_on(p.b.agent->close());
  // Closing an agent leaves its mDNS connection open (it lives as long as the agent).
  (void)rt_a_->block_on(Agent::close_multicast_conn(p.a.agent->mdns_conn()));
  (void)rt_b_->block_on(Agent::close_multicast_conn(p.b.agent->mdns_conn()));
}

// ---- interop --------------------------------------------------------------------------------

using ConnPtr = std::shared_ptr<agent::agent_transport::AgentConn>;

boost::asio::awaitable<std::expected<ConnPtr, error::Error>> connect_within(std::shared_ptr<Agent> a, bool dial,
                                                                            std::string ufrag, std::string pwd) {
  auto cancel = runtime::channel<std::monostate>(1);
  auto keep = std::move(cancel.first);
  // One co_await per branch: g++ 12 mishandles a conditional expression of awaitables.
  if (dial) {
    auto r = co_await runtime::with_timeout(LIMIT, a->dial(std::move(cancel.second), ufrag, pwd));
    if (!r) co_return std::unexpected(error::Error::other("connect timed out"));
    co_return std::move(*r);
  }
  auto r = co_await runtime::with_timeout(LIMIT, a->accept(std::move(cancel.second), ufrag, pwd));
  if (!r) co_return std::unexpected(error::Error::other("connect timed out"));
  co_return std::move(*r);
}

// Echoes the peer's pings until aborted (a lossy link may lose some of them, or their echoes).
boost::asio::awaitable<void> echo_pings(ConnPtr conn) {
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    auto r = co_await conn->recv(buf);
    if (!r) co_return;
    if (std::string_view(reinterpret_cast<const char*>(buf.data()), *r) == "ping-from-nice") {
      (void)co_await conn->send(std::span(buf.data(), *r));
    }
  }
}

enum class Path { Host, ServerReflexive, Relay };

// One session of ours in namespace a against an interop peer in namespace b.
struct InteropCase {
  const char* name;
  const char* peer;  // "nice" or "aioice"
  bool peer_controlling;
  bool ours_controlling;  // both the same: a role conflict to settle
  Path path = Path::Host;
  const char* turn_url = "";              // Path::Relay: ours through coturn, the peer on its host address
  int loss = 0;                           // % of the UDP dropped each way, once gathered
  bool dead_candidate = false;            // ours also gets a remote candidate where nothing answers
  bool withhold_peer_candidates = false;  // ours learns the peer's address from its checks only
};

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

// One of our agents in namespace a against a peer program in namespace b that speaks the line
// protocol of tests/peers (credentials, candidates, "go"; it echoes and pings once ready).
struct LinePeer {
  std::unique_ptr<testing::ChildProcess> proc;
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
};

class IceInterop : public IceNetns, public ::testing::WithParamInterface<InteropCase> {
 protected:
  LinePeer start_peer(const InteropCase& c) {
    std::vector<std::string> argv = ns_->exec_prefix('b');
    const char* role = c.peer_controlling ? "controlling" : "controlled";
    if (std::string_view(c.peer) == "nice") {
      argv.insert(argv.end(), {binary("nice_peer"), role});
    } else {
      argv.insert(argv.end(), {"/usr/bin/python3", aioice_script(), role});
    }
    LinePeer p;
    p.proc = std::make_unique<testing::ChildProcess>(
        argv, testing::ChildProcess::Options{.output_path = dir_.file("peer.log"), .report_fd = 1, .pipe_input = true});
    // libnice explains itself with NICE_DEBUG=all into the peer's log.
    while (auto line = p.proc->read_line(LIMIT)) {
      if (line->starts_with("cred ")) {
        const auto sp = line->find(' ', 5);
        p.ufrag = line->substr(5, sp - 5);
        p.pwd = line->substr(sp + 1);
      } else if (line->starts_with("cand ")) {
        p.candidates.push_back(line->substr(5));
      } else if (*line == "gathered") {
        break;
      }
    }
    return p;
  }

  bool wait_line(LinePeer& peer, std::string_view want) {
    while (auto line = peer.proc->read_line(LIMIT)) {
      if (*line == want) return true;
    }
    return false;
  }

  // Connects, echoes the peer's pings, sends datagrams through the peer's echo.
  void run(const InteropCase& c) {
    std::unique_ptr<test::Coturn> coturn;
    AgentConfig cfg = config();
    if (c.path == Path::ServerReflexive) {
      coturn = start_coturn(*ns_, *rt_a_, dir_, Server::StunOnly);
      ASSERT_TRUE(coturn);
      cfg.candidate_types = {CandidateType::ServerReflexive};
      cfg.urls = {url::Url::parse_url("stun:192.0.2.2:3478").value()};
    } else if (c.path == Path::Relay) {
      const bool tls = std::string_view(c.turn_url).starts_with("turns:");
      coturn = start_coturn(*ns_, *rt_a_, dir_, tls ? Server::TurnWithTls : Server::Turn);
      ASSERT_TRUE(coturn);
      cfg = relay_only(c.turn_url);
    }
    // A lossy link needs more tries per pair than the default before it is given up.
    if (c.loss > 0) cfg.max_binding_requests = 40;

    auto peer = start_peer(c);
    ASSERT_FALSE(peer.ufrag.empty()) << "the peer wrote no credentials: " << peer_log();
    ASSERT_FALSE(peer.candidates.empty());
    auto ours = test::ice::make_peer(*rt_a_, std::move(cfg), std::make_shared<std::weak_ptr<Agent>>());
    ASSERT_TRUE(ours.agent);
    ASSERT_TRUE(ours.agent->gather_candidates());
    ASSERT_TRUE(ours.events->wait_gathered(LIMIT));
    auto lines = ours.events->candidates();
    ASSERT_GT(lines.size(), 1u) << "nothing gathered";
    if (c.loss > 0) {
      ASSERT_TRUE(ns_->drop_udp(c.loss)) << "nftables could not drop packets";
    }
    auto creds = rt_a_->block_on(ours.agent->get_local_user_credentials()).value();
    peer.proc->write("cred " + creds.first + " " + creds.second + "\n");
    for (const auto& line : lines) {
      if (line != "end") peer.proc->write("cand " + line + "\n");
    }
    peer.proc->write("go\n");
    if (c.dead_candidate) {
      // Nothing listens on the discard port: its pair must fail while a live one is chosen.
      auto dead = candidate::candidate_base::unmarshal_candidate("9 1 udp 2130706431 192.0.2.2 9 typ host");
      ASSERT_TRUE(dead);
      ASSERT_TRUE(ours.agent->add_remote_candidate(*dead));
    }
    if (!c.withhold_peer_candidates) {
      for (const auto& line : peer.candidates) {
        auto remote = candidate::candidate_base::unmarshal_candidate(line);
        ASSERT_TRUE(remote) << line;
        ASSERT_TRUE(ours.agent->add_remote_candidate(*remote));
      }
    }
    auto conn = rt_a_->block_on(connect_within(ours.agent, c.ours_controlling, peer.ufrag, peer.pwd)).value();
    ASSERT_TRUE(conn) << conn.error().display() << "\n" << peer_log();
    ASSERT_TRUE(wait_line(peer, "ready")) << "the peer never selected a pair: " << peer_log();
    auto pings = rt_a_->spawn(echo_pings(*conn));
    EXPECT_TRUE(wait_line(peer, "nice-echo-ok")) << "the peer never got its ping back";
    pings.abort();
    const int count = c.loss > 0 ? 20 : 100;
    EXPECT_EQ(test::ice::echo_with(*rt_a_, *conn, count), count);
    const auto pair = (*conn)->get_selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_NE(pair->remote->port(), 9);
    if (c.withhold_peer_candidates) {
      EXPECT_EQ(pair->remote->candidate_type(), CandidateType::PeerReflexive);
    }
    if (c.path != Path::Host) {
      EXPECT_EQ(pair->local->candidate_type(),
                c.path == Path::Relay ? CandidateType::Relay : CandidateType::ServerReflexive);
    }
    (void)rt_a_->block_on(ours.agent->close());
    ::unsetenv("SSL_CERT_FILE");
  }

  std::string peer_log() const {
    std::ifstream in(dir_.file("peer.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string binary(const char* name) {
    const char* dir = std::getenv("TAVRIN_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/tests/" + name;
  }

  static std::string aioice_script() {
    const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/tests/peers/aioice_peer.py";
  }
};

TEST_P(IceInterop, ConnectsAndEchoes) { run(GetParam()); }

const InteropCase interop_cases[] = {
    {.name = "nice_controlled", .peer = "nice", .peer_controlling = false, .ours_controlling = true},
    {.name = "nice_controlling", .peer = "nice", .peer_controlling = true, .ours_controlling = false},
    {.name = "nice_both_controlling", .peer = "nice", .peer_controlling = true, .ours_controlling = true},
    {.name = "nice_both_controlled", .peer = "nice", .peer_controlling = false, .ours_controlling = false},
    {.name = "nice_prflx",
     .peer = "nice",
     .peer_controlling = false,
     .ours_controlling = true,
     .withhold_peer_candidates = true},
    {.name = "aioice_controlled", .peer = "aioice", .peer_controlling = false, .ours_controlling = true},
    {.name = "aioice_controlling", .peer = "aioice", .peer_controlling = true, .ours_controlling = false},
    {.name = "aioice_both_controlling", .peer = "aioice", .peer_controlling = true, .ours_controlling = true},
    {.name = "aioice_both_controlled", .peer = "aioice", .peer_controlling = false, .ours_controlling = false},
    {.name = "nice_srflx",
     .peer = "nice",
     .peer_controlling = false,
     .ours_controlling = true,
     .path = Path::ServerReflexive},
    {.name = "aioice_srflx",
     .peer = "aioice",
     .peer_controlling = true,
     .ours_controlling = false,
     .path = Path::ServerReflexive},
    {.name = "nice_relay_udp",
     .peer = "nice",
     .peer_controlling = false,
     .ours_controlling = true,
     .path = Path::Relay,
     .turn_url = "turn:192.0.2.2:3478?transport=udp"},
    {.name = "nice_relay_tcp",
     .peer = "nice",
     .peer_controlling = true,
     .ours_controlling = false,
     .path = Path::Relay,
     .turn_url = "turn:192.0.2.2:3478?transport=tcp"},
    {.name = "nice_relay_tls",
     .peer = "nice",
     .peer_controlling = false,
     .ours_controlling = true,
     .path = Path::Relay,
     .turn_url = "turns:192.0.2.2:5349?transport=tcp"},
    {.name = "aioice_relay_udp",
     .peer = "aioice",
     .peer_controlling = true,
     .ours_controlling = true,
     .path = Path::Relay,
     .turn_url = "turn:192.0.2.2:3478?transport=udp"},
    {.name = "nice_loss30", .peer = "nice", .peer_controlling = false, .ours_controlling = true, .loss = 30},
    {.name = "aioice_loss30", .peer = "aioice", .peer_controlling = true, .ours_controlling = false, .loss = 30},
    {.name = "nice_dead_path",
     .peer = "nice",
     .peer_controlling = false,
     .ours_controlling = true,
     .dead_candidate = true},
    {.name = "aioice_dead_path",
     .peer = "aioice",
     .peer_controlling = true,
     .ours_controlling = true,
     .dead_candidate = true},
};

INSTANTIATE_TEST_SUITE_P(Peers, IceInterop, ::testing::ValuesIn(interop_cases),
                         [](const ::testing::TestParamInfo<InteropCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrin::ice
