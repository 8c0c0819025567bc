/*
 * Checks how new_agent turns a configuration into a running agent: the defaults it fills in, the
 * combinations it refuses and the mDNS failure it tolerates. Each test owns a runtime, builds
 * agents through build, which blocks on the coroutine, and closes the ones that were made. The
 * expected values mirror the fallbacks and limits in new_agent, restart and init_ext_ip_mapping,
 * so a change there has to be made here as well.
 */
#include "ice/agent/agent.h"

#include "logs/capture.h"
#include "runtime/runtime.h"
#include "tests/support/ice_peers.h"

#include <gtest/gtest.h>

namespace tavrin::ice::agent {
namespace {

using namespace std::chrono_literals;
using agent_config::AgentConfig;
using candidate::CandidateType;
using error::Error;
using tavrin::test::ice::close_agent;

// Two failures are possible: the task itself may not complete, or new_agent may return an error.
// The second is passed on unchanged, so tests can compare its kind.
std::expected<std::shared_ptr<Agent>, Error> build(runtime::Runtime& rt, AgentConfig c) {
  auto r = rt.block_on(Agent::new_agent(std::move(c)));
  if (!r) return std::unexpected(Error::other("task failed"));
  return std::move(*r);
}

TEST(AgentConfig, EmptyConfigurationGetsTheDefaults) {
  runtime::Runtime rt;
  auto a = build(rt, AgentConfig{});
  ASSERT_TRUE(a) << a.error().display();
  const auto& ai = (*a)->internal();
  // The suffix ".local" takes 6 of the 42 characters, leaving 36 generated ones.
  EXPECT_EQ((*a)->mdns_name().size(), 42u);
  EXPECT_EQ((*a)->candidate_types(),
            (std::vector{CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay}));
  EXPECT_EQ(ai->check_interval, 200ms);
  EXPECT_EQ(ai->keepalive_interval, 2s);
  EXPECT_EQ(ai->disconnected_timeout, 5s);
  EXPECT_EQ(ai->failed_timeout, 25s);
  EXPECT_EQ(ai->max_binding_requests, 7);
  EXPECT_EQ(ai->host_acceptance_min_wait, 0ms);
  EXPECT_EQ(ai->srflx_acceptance_min_wait, 500ms);
  EXPECT_EQ(ai->prflx_acceptance_min_wait, 1s);
  EXPECT_EQ(ai->relay_acceptance_min_wait, 2s);
  // The default mode is Disabled, for which no connection is made and no error arises.
  EXPECT_EQ((*a)->mdns_conn(), nullptr);
  EXPECT_FALSE((*a)->net()->is_virtual());
  // Building already ran restart once, but that leaves a new agent in New and does not start
  // gathering.
  EXPECT_EQ((*a)->connection_state(), state::ConnectionState::New);
  EXPECT_EQ((*a)->gathering_state(), GatheringState::New);
  // Generated credentials are well above the minimum: 16 bytes are 128 bits against 24, and 32
  // bytes are 256 bits against 128.
  auto [ufrag, pwd] = rt.block_on((*a)->get_local_user_credentials()).value();
  EXPECT_EQ(ufrag.size(), 16u);
  EXPECT_EQ(pwd.size(), 32u);
  EXPECT_EQ(ufrag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);

  // Shows the difference between unset and zero. The optional fields keep their zero, while
  // check_interval has no unset state and falls back to 200 ms.
  AgentConfig zeros;
  zeros.keepalive_interval = 0s;
  zeros.disconnected_timeout = 0s;
  zeros.check_interval = 0s;
  zeros.max_binding_requests = 0;
  auto z = build(rt, std::move(zeros));
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)->internal()->keepalive_interval, 0s);
  EXPECT_EQ((*z)->internal()->disconnected_timeout, 0s);
  EXPECT_EQ((*z)->internal()->check_interval, 200ms);
  EXPECT_EQ((*z)->internal()->max_binding_requests, 0);
  rt.block_on(close_agent(*a));
  rt.block_on(close_agent(*z));
}

TEST(AgentConfig, ValidationTable) {
  runtime::Runtime rt;
  auto stun_url = url::Url::parse_url("stun:192.0.2.9").value();
  // A row changes a default configuration through set; an empty error means that the agent must be
  // built.
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> set;
    std::optional<Error::Kind> error;
  };
  // Limits are tested from both sides: fragments of 2 and 3 bytes, passwords of 15 and 16. Rows
  // with two faults, such as a short fragment with a short password, fix which error is reported
  // first. The host mapping row leaves the mapping type Unspecified and still expects the error of
  // the Host branch.
  const Case cases[] = {
      {"lite with the default types", [](AgentConfig& c) { c.lite = true; }, Error::Kind::ErrLiteUsingNonHostCandidates},
      {"lite host only", [](AgentConfig& c) { c.lite = true; c.candidate_types = {CandidateType::Host}; }, {}},
      {"lite host with a URL",
       [&](AgentConfig& c) { c.lite = true; c.candidate_types = {CandidateType::Host}; c.urls = {stun_url}; },
       Error::Kind::ErrUselessUrlsProvided},
      {"URL with host only", [&](AgentConfig& c) { c.candidate_types = {CandidateType::Host}; c.urls = {stun_url}; },
       Error::Kind::ErrUselessUrlsProvided},
      {"URL with host and relay",
       [&](AgentConfig& c) { c.candidate_types = {CandidateType::Host, CandidateType::Relay}; c.urls = {stun_url}; }, {}},
      {"host name .local", [](AgentConfig& c) { c.multicast_dns_host_name = ".local"; }, {}},
      {"host name a.b.local", [](AgentConfig& c) { c.multicast_dns_host_name = "a.b.local"; },
       Error::Kind::ErrInvalidMulticastDnshostName},
      {"host name host.LOCAL", [](AgentConfig& c) { c.multicast_dns_host_name = "host.LOCAL"; },
       Error::Kind::ErrInvalidMulticastDnshostName},
      {"host name host", [](AgentConfig& c) { c.multicast_dns_host_name = "host"; },
       Error::Kind::ErrInvalidMulticastDnshostName},
      {"ufrag of 2 bytes", [](AgentConfig& c) { c.local_ufrag = "ab"; }, Error::Kind::ErrLocalUfragInsufficientBits},
      {"ufrag of 3 bytes", [](AgentConfig& c) { c.local_ufrag = "abc"; }, {}},
      {"pwd of 15 bytes", [](AgentConfig& c) { c.local_pwd = std::string(15, 'p'); }, Error::Kind::ErrLocalPwdInsufficientBits},
      {"pwd of 16 bytes", [](AgentConfig& c) { c.local_pwd = std::string(16, 'p'); }, {}},
      {"short ufrag and pwd report the ufrag",
       [](AgentConfig& c) { c.local_ufrag = "ab"; c.local_pwd = std::string(15, 'p'); },
       Error::Kind::ErrLocalUfragInsufficientBits},
      {"1:1 NAT host mapping with QueryAndGather",
       [](AgentConfig& c) { c.nat_1to1_ips = {"203.0.113.1"}; c.multicast_dns_mode = mdns::MulticastDnsMode::QueryAndGather; },
       Error::Kind::ErrMulticastDnsWithNat1to1IpMapping},
      {"1:1 NAT srflx mapping without srflx",
       [](AgentConfig& c) {
         c.nat_1to1_ips = {"203.0.113.1"};
         c.nat_1to1_ip_candidate_type = CandidateType::ServerReflexive;
         // Without this list the defaults would apply, which include ServerReflexive, and the
         // mapping would be accepted.
         c.candidate_types = {CandidateType::Host};
       },
       Error::Kind::ErrIneffectiveNat1to1IpMappingSrflx},
      {"1:1 NAT texts malformed", [](AgentConfig& c) { c.nat_1to1_ips = {"1.2.3.4/"}; },
       Error::Kind::ErrInvalidNat1to1IpMapping},
  };
  for (const auto& c : cases) {
    // Puts the row's name into failure messages, since the assertions are shared by all rows.
    SCOPED_TRACE(c.name);
    AgentConfig cfg;
    c.set(cfg);
    auto a = build(rt, std::move(cfg));
    // The ASSERT forms leave the whole test on failure, so later rows don't run; a wrong error
    // kind only marks its row and the loop goes on.
    if (c.error) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind(), *c.error) << a.error().display();
    } else {
      ASSERT_TRUE(a) << a.error().display();
      rt.block_on(close_agent(*a));
    }
  }
}

TEST(AgentConfig, UnusableMdnsDestinationOnlyWarns) {
  runtime::Runtime rt;
  // Must exist before build, because the warning is logged while the agent is being made.
  logs::Capture capture;
  AgentConfig cfg;
  cfg.multicast_dns_mode = mdns::MulticastDnsMode::QueryOnly;
  // A fixed name makes the log text predictable; a generated one would differ from run to run.
  cfg.multicast_dns_host_name = "me.local";
  cfg.multicast_dns_dest_addr = "not-an-address";
  auto a = build(rt, std::move(cfg));
  ASSERT_TRUE(a);
  // The agent exists but has no mDNS connection, and the warning is the only trace of the failure.
  EXPECT_EQ((*a)->mdns_conn(), nullptr);
  EXPECT_TRUE(capture.has("Failed to initialize mDNS me.local: parse addr: invalid socket address syntax"));
  rt.block_on(close_agent(*a));
}

}  // namespace
}  // namespace tavrin::ice::agent
