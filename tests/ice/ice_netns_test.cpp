// Agents on real UDP sockets in two network namespaces joined by a veth (192.0.2.1 and
// 192.0.2.2): server-reflexive gathering from a coturn the test starts, and two agents that
// connect and echo.

#include "ice/agent/agent.h"
#include "ice/util/util.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/ice_peers.h"
#include "tests/support/netns.h"
#include "vnet/native_net.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavrin::ice {
namespace {

using namespace std::chrono_literals;
using agent::Agent;
using agent::agent_config::AgentConfig;
using candidate::CandidateType;
using network_type::NetworkType;
using state::ConnectionState;
namespace fs = std::filesystem;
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
    dir_ = fs::temp_directory_path() / ("tavrin-ice-netns-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    rt_a_.reset();
    rt_b_.reset();
    ns_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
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
  fs::path dir_;
};

boost::asio::awaitable<bool> stun_answers(runtime::SocketAddr server) {
  vnet::NativeNet net(runtime::Runtime::current()->executor());
  auto conn = net.bind_udp({ip::address_v4::any(), 0});
  if (!conn) co_return false;
  auto r = co_await util::stun_request(*conn, server, 200ms);
  (void)co_await (*conn)->close();
  co_return r.has_value();
}

TEST_F(IceNetns, GatheringYieldsHostThenServerReflexiveFromCoturnThenTheEnd) {
  auto argv = ns_->exec_prefix('b');
  for (const std::string a : {"turnserver", "-n", "--listening-ip=192.0.2.2", "--listening-port=3478", "--stun-only",
                              "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log"}) {
    argv.push_back(a);
  }
  argv.push_back("--log-file=" + (dir_ / "turn.log").string());
  argv.push_back("--pidfile=" + (dir_ / "turn.pid").string());
  argv.push_back("--db=" + (dir_ / "turndb").string());
  test::ChildProcess coturn(argv, (dir_ / "console.log").string());
  ASSERT_TRUE(coturn.running());
  const runtime::SocketAddr server{ip::make_address("192.0.2.2"), 3478};
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) up = rt_a_->block_on(stun_answers(server)).value_or(false);
  ASSERT_TRUE(up) << "coturn did not answer";

  AgentConfig c = config();
  c.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
  c.urls = {url::Url::parse_url("stun:192.0.2.2:3478").value()};
  auto peer = test::ice::make_peer(*rt_a_, std::move(c), std::make_shared<std::shared_ptr<Agent>>());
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
  EXPECT_EQ(p.a.events->states().back(), ConnectionState::Closed);
}

}  // namespace
}  // namespace tavrin::ice
