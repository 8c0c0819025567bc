// A dashboard-input host against the relay service of tests/support and the fake web service:
// each connection presents a fresh admission ticket, joins are answered from the relay bundle,
// and answers reach the peer of their join. Peer steps are recorded doubles (no peer connects).
#include "audio/signaling/host.h"

#include "audio/webrtc/registry.h"
#include "logs/capture.h"
#include "net/ws_client.h"
#include "tests/support/auth_fixture.h"
#include "tests/support/fake_signaling.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace tavrin::audio::signaling {
namespace {

using namespace std::chrono_literals;
using auth::test_support::NOW;
using testing::FakeReply;

constexpr const char* TICKET = "/api/desktop/tavrin/remote-input/signaling-ticket";
constexpr const char* ICE = "/api/desktop/tavrin/remote-input/ice";
constexpr const char* REFRESH = "/api/desktop-auth/refresh";
const std::string HASH(64, 'c');

struct Recorded {
  std::mutex mutex;
  std::vector<std::vector<webrtc::IceServerConfig>> offers;  // guarded by mutex
  std::vector<std::array<std::string, 3>> answers;           // connection, guest, sdp
};

PeerOps recording_ops(std::shared_ptr<Recorded> seen) {
  PeerOps ops;
  ops.create_offer_trickle = [seen](std::string, std::vector<webrtc::IceServerConfig> servers, std::uint32_t,
                                    graph::OpusApplication) -> Step<TrickleOffer> {
    std::size_t n = 0;
    {
      std::lock_guard lock(seen->mutex);
      seen->offers.push_back(std::move(servers));
      n = seen->offers.size();
    }
    auto channel = runtime::unbounded_channel<CandidateInit>();
    (void)channel.first.try_send(CandidateInit{"candidate:1 1 udp 1 192.0.2.1 4000 typ host", "", 0, std::nullopt});
    co_return TrickleOffer{"conn-" + std::to_string(n), "v=offer", std::move(channel.second)};
  };
  ops.apply_answer = [seen](std::string, std::string connection, std::string guest, std::string sdp) -> Step<void> {
    std::lock_guard lock(seen->mutex);
    seen->answers.push_back({connection, guest, sdp});
    co_return std::expected<void, error::AppError>{};
  };
  ops.add_remote_candidate = [](std::string, std::string, CandidateInit) -> Step<void> {
    co_return std::expected<void, error::AppError>{};
  };
  return ops;
}

// A guest as the service sees it: the offer and one candidate in, an answer out.
boost::asio::awaitable<std::vector<std::string>> guest_exchange(std::string url) {
  std::vector<std::string> got;
  auto ws = co_await net::WsClient::connect(std::move(url));
  if (!ws) co_return got;
  while (got.size() < 2) {
    auto event = co_await (*ws)->next();
    if (!event || event->kind != net::WsEvent::Kind::Text) co_return got;
    got.push_back(event->data);
  }
  const std::string answer = R"({"type":"answer","peerId":"guest-id","sdp":"v=answer"})";
  (void)co_await (*ws)->send_text(answer);
  (void)co_await (*ws)->close();
  co_return got;
}

// The records of `log` whose text starts with `message`, in order.
std::vector<std::string> records(const logs::Capture& log, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.message.starts_with(message)) out.push_back(line.message);
  return out;
}

std::size_t count(const logs::Capture& log, std::string_view message) { return records(log, message).size(); }

// A guest that takes its offer and never answers, until the service or the test ends it.
boost::asio::awaitable<void> silent_guest(std::string url) {
  auto ws = co_await net::WsClient::connect(std::move(url));
  if (!ws) co_return;
  for (;;) {
    auto event = co_await (*ws)->next();
    if (!event || event->kind == net::WsEvent::Kind::Closed) co_return;
  }
}

class DashboardHost : public auth::test_support::AuthFixture {
 protected:
  HostInputs inputs(std::shared_ptr<auth::AuthManager> manager) {
    webrtc::IceServerBundle bundle{{{{"turn:relay.test:3478?transport=udp"}, "u", "c"}}, NOW + 600'000, NOW + 900'000};
    HostInputs in{"ROOM42",
                  HASH,
                  "dash",
                  HostIceSource::dashboard(std::move(bundle), std::move(manager)),
                  64000,
                  graph::OpusApplication::Audio,
                  recording_ops(seen_)};
    in.base = service_.base();
    in.timings.reconnect_pause = 50ms;
    in.timings.backoff_unit = 50ms;
    return in;
  }
  static std::string ticket_reply(const std::string& ticket, const std::string& expires = "2027-01-15T09:00:00Z") {
    return nlohmann::json{{"ticket", ticket}, {"expiresAt", expires}, {"aud", "prod"}}.dump();
  }
  // A relay list the account manager accepts, with credentials `user`, valid until 09:00.
  static std::string ice_reply(const std::string& user) {
    const auto hosts = auth::default_relay_hosts();
    const std::string turn = hosts.turn_host;
    return nlohmann::json{{"iceServers",
                           {{{"urls",
                              {"turn:" + turn + ":3478?transport=udp", "turn:" + turn + ":80?transport=tcp",
                               "turns:" + turn + ":443?transport=tcp"}},
                             {"username", user},
                             {"credential", "c"}}}},
                          {"expiresAt", "2027-01-15T09:00:00Z"}}
        .dump();
  }
  // The user name of the relay list the host offered with for each join so far.
  std::vector<std::string> offered_users() {
    std::lock_guard lock(seen_->mutex);
    std::vector<std::string> users;
    for (const auto& servers : seen_->offers) users.push_back(servers.at(0).username.value_or(""));
    return users;
  }

  std::shared_ptr<Recorded> seen_ = std::make_shared<Recorded>();
  testing::FakeSignaling service_;
};

TEST_F(DashboardHost, EveryConnectionPresentsAFreshTicketAndOnlyItsAudienceInTheAddress) {
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t2.a.b", "2027-01-15T10:00:00Z")));
  server_.script("POST", ICE, FakeReply::json(200, ice_reply("renewed")));
  service_.drop_hosts_after(0);
  auto task = rt_.spawn(host_loop(inputs(m)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected >= 2; }, 20s));
  task.abort();
  (void)std::move(task).blocking_join();
  const auto record = service_.record();
  // Every reconnection renews the relay credentials first, though none were due.
  const std::size_t renewals = server_.requests_to(ICE).size();
  EXPECT_GE(renewals, record.hosts_connected - 1);
  EXPECT_LE(renewals, record.hosts_connected);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(record.connections[i].room, "ROOM42");
    EXPECT_EQ(record.connections[i].query, "role=host&passwordHash=" + HASH + "&profile=dashboard-input&aud=prod");
  }
  EXPECT_EQ(record.connections[0].header("authorization"), "Bearer t1.a.b");
  EXPECT_EQ(record.connections[1].header("authorization"), "Bearer t2.a.b");
  EXPECT_EQ(server_.requests_to(TICKET)[0].body, R"({"roomId":"ROOM42"})");
}

TEST_F(DashboardHost, JoinsAreAnsweredFromTheBundleAndAnswersReachTheirJoinsPeer) {
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  auto task = rt_.spawn(host_loop(inputs(m)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 20s));

  // Two guests in turn, each with its own offer and candidates; the second's answer goes to the
  // second peer only.
  const std::string url = service_.base() + "/ws/ROOM42?role=guest&passwordHash=" + HASH;
  auto guest = [&] { return guest_exchange(url); };
  auto first = rt_.block_on(guest());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], R"({"peerId":"conn-1","sdp":"v=offer","type":"offer"})");
  EXPECT_EQ(
      (*first)[1],
      R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 4000 typ host","sdpMLineIndex":0,"sdpMid":"","type":"candidate"})");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(seen_->mutex);
        return seen_->answers.size() == 1;
      },
      20s));
  auto second = rt_.block_on(guest());
  ASSERT_TRUE(second && second->size() == 2u);
  EXPECT_NE((*second)[0].find("conn-2"), std::string::npos);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(seen_->mutex);
        return seen_->answers.size() == 2;
      },
      20s));
  task.abort();
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->answers[0][0], "conn-1");
  EXPECT_EQ(seen_->answers[1][0], "conn-2");
  EXPECT_EQ(seen_->answers[1][2], "v=answer");
  ASSERT_EQ(seen_->offers.size(), 2u);
  EXPECT_EQ(seen_->offers[0][0].urls, std::vector<std::string>{"turn:relay.test:3478?transport=udp"});
  EXPECT_EQ(seen_->offers[0][0].credential, "c");
  // Host-to-service messages carry the join id of their guest.
  const auto host = service_.record().connections.at(0);
  ASSERT_GE(host.received.size(), 4u);
  EXPECT_EQ(host.received[0], R"({"type":"offer","joinId":"join-1","peerId":"conn-1","sdp":"v=offer"})");
  EXPECT_NE(host.received[1].find(R"("joinId":"join-1")"), std::string::npos);
}

// A service that accepts the connection and never answers the upgrade: each attempt ends at the
// host's connect limit and the pauses grow; once the service answers, the host is in.
TEST(HostConnect, AnUpgradeThatNeverCompletesTimesOutAtTheLimitAndBacksOff) {
  logs::Capture log;
  testing::FakeSignaling service;
  service.black_hole(true);
  runtime::Runtime rt;
  HostInputs in{"ROOM42", HASH, "limit", HostIceSource::fixed({}), 64000, graph::OpusApplication::Audio, PeerOps{}};
  in.base = service.base();
  in.timings.connect_limit = 300ms;
  in.timings.backoff_unit = 20ms;
  const auto started = std::chrono::steady_clock::now();
  auto task = rt.spawn(host_loop(std::move(in)));
  ASSERT_TRUE(service.wait_until([](const testing::SignalingRecord& r) { return r.black_holed >= 3; }, 30s));
  // Two attempts ran to their limit before the third began.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  ASSERT_TRUE(testing::wait_until([&] { return count(log, "signaling host connect timed out; retrying") >= 3; }, 30s));
  const auto timed_out = records(log, "signaling host connect timed out; retrying");
  EXPECT_EQ(timed_out[0], "signaling host connect timed out; retrying timeout_ms=300 delay_ms=20");
  EXPECT_EQ(timed_out[1], "signaling host connect timed out; retrying timeout_ms=300 delay_ms=40");
  EXPECT_EQ(timed_out[2], "signaling host connect timed out; retrying timeout_ms=300 delay_ms=80");
  EXPECT_EQ(count(log, "signaling host connect failed"), 0u);
  service.black_hole(false);
  ASSERT_TRUE(service.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 30s));
  task.abort();
}

TEST_F(DashboardHost, AnAdmissionRefusedOnceIsRetriedAfterOneTokenRefresh) {
  logs::Capture log;
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(401, "{}"));
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto task = rt_.spawn(host_loop(inputs(m)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 20s));
  task.abort();
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);
  const auto tickets = server_.requests_to(TICKET);
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[1].header("x-corvane-access-token"), "a2");
  EXPECT_EQ(service_.record().connections.at(0).header("authorization"), "Bearer t1.a.b");
  EXPECT_EQ(count(log, "dashboard signaling admission failed"), 0u);
}

// The relay credentials over the life of a session: renewed by the credential timer once due, a
// failed renewal before expiry only warned about, and after expiry joins go unanswered until
// the next tick ends the session; the host then reconnects with a forced renewal.
TEST_F(DashboardHost, RelayCredentialsAreRenewedWhenDueAndTheirExpiryEndsTheSession) {
  logs::Capture log;
  auto m = signed_in();
  m->set_tokens(auth::AuthTokens{"a1", "r1", NOW + 10 * 3'600'000});  // past every clock step below
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  HostInputs in = inputs(m);
  in.timings.credentials_every = 50ms;
  auto task = rt_.spawn(host_loop(std::move(in)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 20s));
  const std::string url = service_.base() + "/ws/ROOM42?role=guest&passwordHash=" + HASH;

  // Not due yet: the timer asks for nothing and joins get the bundle the room began with.
  auto first = rt_.block_on(guest_exchange(url));
  ASSERT_TRUE(first && first->size() == 2u);
  EXPECT_TRUE(server_.requests_to(ICE).empty());

  // Due (the bundle refreshes at NOW + 600 s): the next tick renews it, the next join uses it.
  server_.script("POST", ICE, FakeReply::json(200, ice_reply("renewed")));
  now_ = NOW + 700'000;
  ASSERT_TRUE(testing::wait_until([&] { return server_.requests_to(ICE).size() == 1; }, 20s));
  auto second = rt_.block_on(guest_exchange(url));
  ASSERT_TRUE(second && second->size() == 2u);
  EXPECT_EQ(offered_users(), (std::vector<std::string>{"u", "renewed"}));

  // The renewed bundle refreshes a quarter of its life before 09:00; past that renewals fail.
  // Before expiry a failure is a warning and the session goes on.
  server_.clear_scripts();
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t2.a.b", "2027-01-15T10:00:00Z")));
  server_.script("POST", ICE, FakeReply::json(503, ""));
  now_ = auth::parse_rfc3339_ms("2027-01-15T08:59:00Z").value();
  ASSERT_TRUE(testing::wait_until([&] { return count(log, "refresh dashboard TURN credentials error=") >= 2; }, 20s));
  EXPECT_EQ(service_.record().hosts_connected, 1u);

  // Expired: a join is dropped with a warning, and a tick ends the session with the renewal's
  // error; the host reconnects (forced renewal, fresh ticket) and keeps serving.
  now_ = auth::parse_rfc3339_ms("2027-01-15T09:00:00Z").value();
  ASSERT_TRUE(testing::wait_until([&] { return count(log, "signaling host session ended with an error") >= 1; }, 20s));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected >= 2; }, 20s));
  task.abort();
  EXPECT_EQ(offered_users().size(), 2u);
  EXPECT_GE(count(log, "refresh dashboard TURN credentials before signaling reconnect"), 1u);
  const auto ended = records(log, "signaling host session ended with an error");
  EXPECT_NE(ended[0].find("Could not load TURN credentials"), std::string::npos) << ended[0];
  EXPECT_EQ(service_.record().connections.back().header("authorization"), "Bearer t2.a.b");
}

TEST_F(DashboardHost, AJoinAfterTheCredentialsExpiredGetsNoOffer) {
  logs::Capture log;
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  server_.script("POST", ICE, FakeReply::json(503, ""));
  now_ = NOW + 900'000;  // the bundle's expiry
  auto task = rt_.spawn(host_loop(inputs(m)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 20s));
  EXPECT_EQ(count(log, "refresh dashboard TURN credentials before signaling connect"), 1u);
  auto guest = rt_.spawn(guest_exchange(service_.base() + "/ws/ROOM42?role=guest&passwordHash=" + HASH));
  ASSERT_TRUE(testing::wait_until([&] { return count(log, "refresh ICE for join") == 1; }, 20s));
  guest.abort();
  task.abort();
  EXPECT_TRUE(offered_users().empty());
  EXPECT_EQ(service_.record().connections.at(0).received, std::vector<std::string>{});
}

// Each join's host peer is a connection double in the node's session: one whose guest never
// answers is closed and removed at the answer limit, one that was answered stays.
TEST_F(DashboardHost, AHostPeerWhoseGuestNeverAnswersIsClosedAtTheLimit) {
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t1.a.b")));
  const std::string node = "unanswered";
  auto session = webrtc::registry::get_or_create(node, 64000, graph::OpusApplication::Audio);
  struct Made {
    std::mutex mutex;
    std::vector<std::shared_ptr<test::FakeConnection>> connections;  // guarded by mutex
  };
  auto made = std::make_shared<Made>();
  // How often the n-th peer's connection was closed; -1 before it was made.
  auto closes = [made](std::size_t n) {
    std::lock_guard lock(made->mutex);
    return n < made->connections.size() ? made->connections[n]->closes.load() : -1;
  };
  HostInputs in = inputs(m);
  in.node_id = node;
  in.timings.answer_limit = 200ms;
  runtime::Runtime* rt = &rt_;
  in.peers.create_offer_trickle = [session, made, rt](std::string, std::vector<webrtc::IceServerConfig>, std::uint32_t,
                                                      graph::OpusApplication) -> Step<TrickleOffer> {
    auto connection = std::make_shared<test::FakeConnection>(*rt);
    std::string key;
    {
      std::lock_guard lock(made->mutex);
      made->connections.push_back(connection);
      key = "conn-" + std::to_string(made->connections.size());
    }
    {
      auto peers = co_await session->peers.lock();
      if (peers) (**peers)[key] = std::make_shared<webrtc::session::PeerState>(key, connection);
    }
    auto channel = runtime::unbounded_channel<CandidateInit>();
    (void)channel.first.try_send(CandidateInit{"candidate:1 1 udp 1 192.0.2.1 4000 typ host", "", 0, std::nullopt});
    co_return TrickleOffer{key, "v=offer", std::move(channel.second)};
  };
  auto task = rt_.spawn(host_loop(std::move(in)));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }, 20s));
  const std::string url = service_.base() + "/ws/ROOM42?role=guest&passwordHash=" + HASH;
  auto in_table = [&](const std::string& key) {
    auto peers = rt_.block_on([](auto s) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> keys;
      auto table = co_await s->peers.lock();
      if (table)
        for (const auto& [k, peer] : **table) keys.push_back(k);
      co_return keys;
    }(session));
    return peers && std::find(peers->begin(), peers->end(), key) != peers->end();
  };

  auto first = rt_.spawn(silent_guest(url));
  ASSERT_TRUE(testing::wait_until([&] { return closes(0) == 1; }, 20s));
  EXPECT_FALSE(in_table("conn-1"));
  // An answered join, then one more silent one: once that is closed, the answered peer has
  // outlived the limit too.
  auto answered = rt_.block_on(guest_exchange(url));
  ASSERT_TRUE(answered && answered->size() == 2u);
  auto third = rt_.spawn(silent_guest(url));
  ASSERT_TRUE(testing::wait_until([&] { return closes(2) == 1; }, 20s));
  first.abort();
  third.abort();
  task.abort();
  EXPECT_EQ(closes(1), 0);
  EXPECT_TRUE(in_table("conn-2"));
  EXPECT_FALSE(in_table("conn-3"));
  (void)rt_.block_on(webrtc::registry::leave_room(node));
}

// A service that drops the host right after each join: whether the offer left or not, no host
// peer outlives the answer limit.
TEST_F(DashboardHost, JoinsCutOffAtTheOfferLeaveNoHostPeer) {
  auto m = signed_in();
  for (int i = 0; i < 8; ++i) server_.script("POST", TICKET, FakeReply::json(200, ticket_reply("t.a.b")));
  const std::string node = "cut-off";
  auto session = webrtc::registry::get_or_create(node, 64000, graph::OpusApplication::Audio);
  HostInputs in = inputs(m);
  in.node_id = node;
  in.timings.answer_limit = 200ms;
  auto made = std::make_shared<std::atomic<int>>(0);
  runtime::Runtime* rt = &rt_;
  in.peers.create_offer_trickle = [session, made, rt](std::string, std::vector<webrtc::IceServerConfig>, std::uint32_t,
                                                      graph::OpusApplication) -> Step<TrickleOffer> {
    const std::string key = "conn-" + std::to_string(made->fetch_add(1) + 1);
    {
      auto peers = co_await session->peers.lock();
      if (peers)
        (**peers)[key] = std::make_shared<webrtc::session::PeerState>(key, std::make_shared<test::FakeConnection>(*rt));
    }
    co_return TrickleOffer{key, "v=offer", runtime::unbounded_channel<CandidateInit>().second};
  };
  service_.drop_hosts_after(1);  // the join, then the connection goes
  auto task = rt_.spawn(host_loop(std::move(in)));
  const std::string url = service_.base() + "/ws/ROOM42?role=guest&passwordHash=" + HASH;
  for (int cut = 1; cut <= 4; ++cut) {
    ASSERT_TRUE(service_.wait_until(
        [&](const testing::SignalingRecord& r) { return r.hosts_connected == static_cast<std::size_t>(cut); }, 20s));
    auto guest = rt_.spawn(silent_guest(url));
    ASSERT_TRUE(testing::wait_until([&] { return made->load() == cut; }, 20s));
    guest.abort();
  }
  auto table_size = [&] {
    auto size = rt_.block_on([](auto s) -> boost::asio::awaitable<std::size_t> {
      auto table = co_await s->peers.lock();
      co_return table ? (*table)->size() : 0;
    }(session));
    return size.value_or(99);
  };
  EXPECT_TRUE(testing::wait_until([&] { return table_size() == 0; }, 20s)) << table_size() << " host peers left";
  task.abort();
}

}  // namespace
}  // namespace tavrin::audio::signaling
