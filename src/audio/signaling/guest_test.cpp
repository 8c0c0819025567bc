// One guest attempt against the relay service of tests/support, with a host played by the test
// over its own socket and the guest peer as a connection double whose state the test sets.
#include "audio/signaling/guest.h"

#include "audio/webrtc/registry.h"
#include "net/ws_client.h"
#include "tests/support/fake_signaling.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace tavrin::audio::signaling {
namespace {

using namespace std::chrono_literals;
namespace registry = webrtc::registry;

struct Seen {
  std::mutex mutex;
  std::shared_ptr<test::FakeConnection> connection;  // guarded by mutex
  std::vector<std::string> remote_candidates;        // guarded by mutex
};

// The host's side: a join in, a candidate the guest must drop, the offer, then one more
// candidate once the answer has come.
boost::asio::awaitable<std::vector<std::string>> play_host(std::string url) {
  std::vector<std::string> got;
  auto ws = co_await net::WsClient::connect(std::move(url));
  if (!ws) co_return got;
  auto join = co_await (*ws)->next();
  if (!join) co_return got;
  const std::string early = R"({"type":"candidate","joinId":"join-1","candidate":"candidate:early"})";
  const std::string offer = R"({"type":"offer","joinId":"join-1","peerId":"host-peer","sdp":"v=offer"})";
  const std::string late = R"({"type":"candidate","joinId":"join-1","candidate":"candidate:late","sdpMLineIndex":0})";
  (void)co_await (*ws)->send_text(early);
  (void)co_await (*ws)->send_text(offer);
  auto answer = co_await (*ws)->next();
  if (!answer) co_return got;
  got.push_back(answer->data);
  (void)co_await (*ws)->send_text(late);
  auto candidate = co_await (*ws)->next();
  if (candidate) got.push_back(candidate->data);
  co_return got;
}

class GuestAttempt : public ::testing::Test {
 protected:
  GuestInputs inputs(std::chrono::milliseconds deadline = 400ms) {
    GuestInputs in;
    in.node_id = node_;
    in.room_code = "ROOM01";
    in.password_hash = "";
    in.base = service_.base();
    in.timings.tick = 20ms;
    in.timings.connect_deadline = deadline;
    auto seen = seen_;
    runtime::Runtime* rt = &rt_;
    in.peers.accept_offer_trickle = [seen, rt](std::string node, std::string key, std::string, std::uint32_t,
                                               graph::OpusApplication) -> Step<TrickleAnswer> {
      auto session = registry::get_or_create(node, 64000, graph::OpusApplication::Audio);
      auto connection = std::make_shared<test::FakeConnection>(*rt);
      {
        std::lock_guard lock(seen->mutex);
        seen->connection = connection;
      }
      auto peer = std::make_shared<webrtc::session::PeerState>(key, connection);
      auto peers = co_await session->peers.lock();
      if (peers) (**peers)[key] = peer;
      auto channel = runtime::unbounded_channel<CandidateInit>();
      (void)channel.first.try_send(CandidateInit{"candidate:guest", "", 0, std::nullopt});
      co_return TrickleAnswer{"guest-id", "v=answer", std::move(channel.second)};
    };
    in.peers.add_remote_candidate = [seen](std::string, std::string, CandidateInit c) -> Step<void> {
      std::lock_guard lock(seen->mutex);
      seen->remote_candidates.push_back(c.candidate);
      co_return std::expected<void, error::AppError>{};
    };
    return in;
  }
  std::shared_ptr<test::FakeConnection> connection() {
    std::lock_guard lock(seen_->mutex);
    return seen_->connection;
  }

  runtime::Runtime rt_;
  testing::FakeSignaling service_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  const std::string node_ = std::string("guest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(GuestAttempt, ConnectsOnATickClosesItsSocketAndDropsCandidatesFromBeforeTheOffer) {
  auto host = rt_.spawn(play_host(service_.base() + "/ws/ROOM01?role=host&passwordHash="));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }));
  const GuestInputs in = inputs(20s);  // the attempt reads it until it ends
  auto attempt = rt_.spawn(guest_attempt(in));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(seen_->mutex);
        return seen_->remote_candidates.size() == 1;
      },
      20s));
  // Once connected, the guest sends no more candidates: its own must have reached the service
  // first, or the host would read the guest's close in its place.
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) {
    return r.connections.size() > 1 && std::ranges::any_of(r.connections[1].received, [](const std::string& m) {
             return m.find("candidate:guest") != std::string::npos;
           });
  }));
  connection()->current = webrtc::ConnectionState::Connected;
  auto outcome = rt_.block_on(std::move(attempt).join());
  ASSERT_TRUE(outcome && *outcome && **outcome);
  EXPECT_EQ(***outcome, AttemptOutcome::Connected);
  auto sent = rt_.block_on(std::move(host).join());
  ASSERT_TRUE(sent && *sent);
  ASSERT_EQ((*sent)->size(), 2u);
  EXPECT_EQ((**sent)[0], R"({"joinId":"join-1","peerId":"guest-id","sdp":"v=answer","type":"answer"})");
  EXPECT_EQ((**sent)[1],
            R"({"candidate":"candidate:guest","joinId":"join-1","sdpMLineIndex":0,"sdpMid":"","type":"candidate"})");
  EXPECT_EQ(seen_->remote_candidates, std::vector<std::string>{"candidate:late"});
  EXPECT_EQ(connection()->closes.load(), 0);
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.connections.at(1).ended; }));
  (void)rt_.block_on(registry::leave_room(node_));
}

TEST_F(GuestAttempt, APeerThatNeverConnectsIsClosedAtTheDeadline) {
  auto host = rt_.spawn(play_host(service_.base() + "/ws/ROOM01?role=host&passwordHash="));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }));
  auto outcome = rt_.block_on(guest_attempt(inputs()));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, AttemptOutcome::NotConnected);
  EXPECT_EQ(connection()->closes.load(), 1);
  host.abort();
  (void)rt_.block_on(registry::leave_room(node_));
}

// A host that takes the join and never offers: each attempt ends at the offer limit, and the
// join after its three attempts.
TEST_F(GuestAttempt, AHostThatNeverOffersEndsEachAttemptAtTheOfferLimit) {
  auto host = rt_.spawn([](std::string url) -> boost::asio::awaitable<void> {
    auto ws = co_await net::WsClient::connect(std::move(url));
    if (!ws) co_return;
    for (;;) {
      auto event = co_await (*ws)->next();
      if (!event || event->kind == net::WsEvent::Kind::Closed) co_return;
    }
  }(service_.base() + "/ws/ROOM01?role=host&passwordHash="));
  ASSERT_TRUE(service_.wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }));
  GuestInputs in = inputs();
  in.timings.offer_limit = 200ms;
  auto joined = rt_.block_on(guest_join(std::move(in)));
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().display(), "audio stream error: could not connect after 3 attempts");
  EXPECT_EQ(service_.record().guests_connected, 3u);
  EXPECT_EQ(connection(), nullptr);  // no guest peer was ever made
  host.abort();
}

// A service that takes the connection and never answers the upgrade: the guest gives up at
// its socket limit with the socket's error, and tries no further.
TEST_F(GuestAttempt, AServiceThatNeverAnswersTheUpgradeEndsTheJoinAtTheSocketLimit) {
  service_.black_hole(true);
  GuestInputs in = inputs();
  in.timings.connect_limit = 200ms;
  auto joined = rt_.block_on(guest_join(std::move(in)));
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_TRUE(joined->error().display().starts_with("audio stream error: signaling: ")) << joined->error().display();
  EXPECT_EQ(joined->error().display().find("ROOM01"), std::string::npos) << "no address in the text";
  EXPECT_EQ(service_.record().black_holed, 1u);
}

}  // namespace
}  // namespace tavrin::audio::signaling
