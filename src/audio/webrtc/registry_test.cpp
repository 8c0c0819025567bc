/*
 * Drives the registry on a real runtime with fake channels and connections, then checks the
 * session's cells, its peer table and what the fakes recorded. Coroutines run to their end through
 * block_on, whose result is dereferenced to reach the coroutine's own. Since the registry outlives
 * every test, tests are kept apart by node id and not by a teardown.
 */
#include "audio/webrtc/registry.h"

#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavrin::audio::webrtc::registry {
namespace {

using graph::NetCodec;
using graph::OpusApplication;
using graph::WebRtcProfile;
using test::FakeChannel;
using test::FakeConnection;

// Node ids carry the running test's name, so calls within one test reach the same session and
// another test gets a different one, although sessions are not removed from the map.
class Registry : public ::testing::Test {
 protected:
  std::string node() const {
    return std::string("registry-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The first call in a test fixes the bit rate and application; later calls, including the one in
  // add_peer, return that same session.
  SharedSession session() { return get_or_create(node(), 64000, OpusApplication::Audio); }

  // A peer under `key` whose displayed id is `peer_id`, with a control channel when asked.
  SharedPeer add_peer(const std::string& key, const std::string& peer_id = {}, bool with_ctrl = false) {
    auto peer = std::make_shared<session::PeerState>(key, std::make_shared<FakeConnection>(rt_));
    if (!peer_id.empty()) peer->peer_id->set(peer_id);
    if (with_ctrl) {
      auto ctrl = std::make_shared<FakeChannel>(rt_, "ctrl");
      ctrl->open();
      peer->ctrl_channel.set(ctrl);
    }
    test::insert_peer(rt_, session(), peer);
    return peer;
  }
  static FakeConnection& connection_of(const SharedPeer& p) { return static_cast<FakeConnection&>(*p->connection); }
  // Valid only for a peer added with with_ctrl: otherwise the cell holds null and must not be
  // dereferenced.
  static FakeChannel& ctrl_of(const SharedPeer& p) { return static_cast<FakeChannel&>(*p->ctrl_channel.get()); }

  runtime::Runtime rt_;
};

TEST_F(Registry, UnknownNodeReadsAsIdleAndIgnoresWrites) {
  const std::string id = "registry-nobody";
  EXPECT_EQ(to_json(*rt_.block_on(session_state(id))).dump(), R"({"phase":"idle","roomCode":null,"peers":[]})");
  set_identity(id, "x", 2, NetCodec::Opus, WebRtcProfile::Collaborator);
  set_peer_muted(id, "p", true);
  EXPECT_TRUE(peer_stats(id).empty());
  EXPECT_TRUE(peer_pings(id).empty());
  EXPECT_EQ(*rt_.block_on(remove_peer(id, "p")), nullptr);
  rt_.block_on(leave_room(id));
  // The writes above must not have made a session: they look one up with get, which does not
  // insert.
  EXPECT_EQ(get(id), nullptr);
  auto refused = *rt_.block_on(disconnect_peer(id, "p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid graph: no session for registry-nobody");
}

TEST_F(Registry, GetOrCreateKeepsTheFirstSettings) {
  auto first = get_or_create(node(), 32000, OpusApplication::Voip);
  auto again = get_or_create(node(), 128000, OpusApplication::LowDelay);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->opus_bitrate, 32000u);
  EXPECT_EQ(again->opus_application, OpusApplication::Voip);
  EXPECT_EQ(get(node()), first);
}

TEST_F(Registry, IdentityRulesForChannelsAndCodec) {
  struct Case {
    WebRtcProfile profile;
    std::uint32_t channels;
    NetCodec codec;
    std::uint32_t announced;
    std::uint8_t effective;
  };
  // The cases run in order on one session. The effective value is the codec's number: 0 PcmF32, 1
  // PcmI16, 2 Opus. No channels become 1, 300 are cut to 255, and in the last row DashboardInput
  // turns 8 channels of Opus into one of PcmI16.
  const Case cases[] = {
      {WebRtcProfile::Collaborator, 0, NetCodec::Opus, 1, 2},
      {WebRtcProfile::Collaborator, 2, NetCodec::PcmF32, 2, 0},
      {WebRtcProfile::Collaborator, 300, NetCodec::PcmI16, 255, 1},
      {WebRtcProfile::DashboardInput, 8, NetCodec::Opus, 1, 1},
  };
  auto s = session();
  for (const Case& c : cases) {
    set_identity(node(), "Ann", c.channels, c.codec, c.profile);
    EXPECT_EQ(s->channels->load(), c.announced) << c.channels;
    EXPECT_EQ(s->codec->load(), c.effective) << c.channels;
    EXPECT_EQ(s->local_name->get(), "Ann");
  }
}

TEST_F(Registry, CodecAskedForUnderDashboardInputTakesEffectBackOnCollaborator) {
  auto s = session();
  s->set_profile(WebRtcProfile::DashboardInput);
  // Under DashboardInput set_codec returns before it touches requested_codec, here and in the
  // PcmF32 call below, so that field keeps the 2 a session starts with. The later set_profile
  // copies it into codec, which gives the 2 checked at the end.
  s->set_codec(NetCodec::Opus);
  EXPECT_EQ(s->codec->load(), 1);
  s->set_codec(NetCodec::PcmF32);  // not kept: the request before it stands
  s->set_profile(WebRtcProfile::Collaborator);
  EXPECT_EQ(s->codec->load(), 2);
  // Going back to Collaborator restores the codec alone; the single channel set by DashboardInput
  // remains until another count is stored.
  EXPECT_EQ(s->channels->load(), 1u);
}

TEST_F(Registry, SessionStateShowsRoomAndPeers) {
  mark_room(node(), 64000, OpusApplication::Audio, WebRtcProfile::Collaborator, "hosting", "ABC123");
  auto two = add_peer("k1", "guest-1");
  two->channels->store(2);
  two->name->set("Bo \"the\" {}");
  two->muted->store(true);
  // The low 8 bits of 256 are 0, so the channel list comes out empty; with no id given, the key k2
  // is shown as peerId.
  add_peer("k2")->channels->store(256);
  EXPECT_EQ(to_json(*rt_.block_on(session_state(node()))).dump(),
            R"({"phase":"hosting","roomCode":"ABC123","peers":[)"
            R"({"peerId":"guest-1","muted":true,"name":"Bo \"the\" {}","channels":[0,1]},)"
            R"({"peerId":"k2","muted":false,"name":"","channels":[]}]})");
  mark_room(node(), 64000, OpusApplication::Audio, WebRtcProfile::Collaborator, "joining", std::nullopt);
  auto state = *rt_.block_on(session_state(node()));
  EXPECT_EQ(state.phase, "joining");
  EXPECT_EQ(state.room_code, std::nullopt);
}

TEST_F(Registry, RemovePeerByKeyOrReplacedIdTakesOnlyItsOwnFeeds) {
  auto s = session();
  add_peer("key-a", "a");
  add_peer("ab");
  // Weak pointers watch the feeds without keeping them alive, so expired() tells whether the
  // session has let go of them.
  std::weak_ptr<stream_recv::ChannelFeed> a0 = s->inbound->attach_channel("a:0", 0);
  std::weak_ptr<stream_recv::ChannelFeed> a1 = s->inbound->attach_channel("a:1", 0);
  std::weak_ptr<stream_recv::ChannelFeed> ab0 = s->inbound->attach_channel("ab:0", 0);

  // Here "a" is the shown id, not the key. The feeds are dropped by the prefix "a:", which matches
  // a:0 and a:1 but not ab:0.
  auto removed = *rt_.block_on(remove_peer(node(), "a"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->key, "key-a");
  EXPECT_TRUE(a0.expired());
  EXPECT_TRUE(a1.expired());
  EXPECT_FALSE(ab0.expired());
  EXPECT_EQ(*rt_.block_on(remove_peer(node(), "a")), nullptr);
  EXPECT_NE(*rt_.block_on(remove_peer(node(), "ab")), nullptr);
  EXPECT_TRUE(ab0.expired());
}

TEST_F(Registry, MuteAndStatisticsGoByDisplayedIdAndGiveUpWhenTheTableIsBusy) {
  auto s = session();
  auto one = add_peer("key-1", "shown-1");
  auto two = add_peer("key-2", "shown-2");
  one->ping_ms->store(35);
  one->packets->store(1200);
  one->lost->store(3);
  two->ping_ms->store(7);

  set_peer_muted(node(), "shown-1", true);
  EXPECT_TRUE(one->muted->load());
  set_peer_muted(node(), "key-1", false);
  EXPECT_FALSE(one->muted->load());
  EXPECT_EQ(peer_stats(node()),
            (std::map<std::string, PeerStatistics>{{"shown-1", {35, 1200, 3}}, {"shown-2", {7, 0, 0}}}));
  EXPECT_EQ(peer_pings(node()), (std::map<std::string, std::uint32_t>{{"shown-1", 35}, {"shown-2", 7}}));

  {
    // Holding this guard makes the try_lock inside the three calls fail, so the mute is dropped
    // and both maps come back empty.
    auto busy = s->peers.try_lock();
    ASSERT_TRUE(busy);
    set_peer_muted(node(), "shown-1", true);
    EXPECT_TRUE(peer_stats(node()).empty());
    EXPECT_TRUE(peer_pings(node()).empty());
  }
  // Still false once the table is free: the request made while it was busy was not kept for later.
  EXPECT_FALSE(one->muted->load());

  two->peer_id->set("shown-1");  // two peers showing one id give one entry
  EXPECT_EQ(peer_pings(node()).size(), 1u);
}

boost::asio::awaitable<void> park_forever() { (void)co_await runtime::sleep(std::chrono::hours(1)); }

// Parks until aborted, and says when it has ended.
boost::asio::awaitable<void> park_until_aborted(std::shared_ptr<std::atomic<bool>> ended) {
  // The destructor sets the flag when the coroutine's locals are destroyed, so an abort that never
  // gets past the sleep is noticed too. The flag is shared with the test, so neither side depends
  // on the other's lifetime.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { ended->store(true); }
  } mark{std::move(ended)};
  (void)co_await runtime::sleep(std::chrono::hours(1));
}

TEST_F(Registry, SettingASignalingTaskAbortsTheOneBefore) {
  // The session must exist before a task is stored; without one the handle would be dropped and
  // the task left running.
  session();
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  set_signaling_task(node(), rt_.spawn(park_until_aborted(first)));
  set_signaling_task(node(), rt_.spawn(park_until_aborted(second)));
  // The swap does not wait for the aborted task, so its end is polled for.
  EXPECT_TRUE(testing::wait_until([&] { return first->load(); }));
  EXPECT_FALSE(second->load());
  rt_.block_on(leave_room(node()));
  EXPECT_TRUE(second->load());  // leaving waits for the task's end
}

TEST_F(Registry, LeaveRoomSaysByeThenClosesEverythingAndKeepsTheSession) {
  auto s = session();
  mark_room(node(), 64000, OpusApplication::Audio, WebRtcProfile::Collaborator, "hosting", "ROOM01");
  set_identity(node(), "Me", 2, NetCodec::Opus, WebRtcProfile::Collaborator);
  auto with_ctrl = add_peer("p1", {}, true);
  auto refusing = add_peer("p2", {}, true);
  // p2 follows p1 in key order, so this failed send comes after a success and must not undo the
  // record that a bye went out.
  ctrl_of(refusing).send_ok = false;
  auto bare = add_peer("p3");
  std::weak_ptr<stream_recv::ChannelFeed> feed = s->inbound->attach_channel("p1:0", 0);
  auto task = rt_.spawn(park_forever());
  set_signaling_task(node(), std::move(task));

  const auto start = std::chrono::steady_clock::now();
  rt_.block_on(leave_room(node()));
  // One sent bye is enough for both pauses: 100 ms before the control channels close and 100 ms
  // before the connections do.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * BYE_PAUSE);

  EXPECT_EQ(ctrl_of(with_ctrl).sent(), std::vector<std::string>{"B"});
  EXPECT_TRUE(ctrl_of(refusing).sent().empty());
  for (const auto& p : {with_ctrl, refusing}) EXPECT_EQ(ctrl_of(p).closes.load(), 1);
  for (const auto& p : {with_ctrl, refusing, bare}) EXPECT_EQ(connection_of(p).closes.load(), 1);
  EXPECT_TRUE(feed.expired());
  auto state = *rt_.block_on(session_state(node()));
  EXPECT_EQ(to_json(state).dump(), R"({"phase":"idle","roomCode":null,"peers":[]})");
  EXPECT_EQ(get(node()), s);
  EXPECT_EQ(s->local_name->get(), "Me");
}

TEST_F(Registry, DisconnectPeerClosesItsConnectionWithoutABye) {
  auto peer = add_peer("k", "shown", true);
  EXPECT_TRUE(*rt_.block_on(disconnect_peer(node(), "nobody")));
  EXPECT_TRUE(*rt_.block_on(disconnect_peer(node(), "shown")));
  EXPECT_EQ(connection_of(peer).closes.load(), 1);
  EXPECT_TRUE(ctrl_of(peer).sent().empty());
  EXPECT_TRUE(rt_.block_on(session_state(node()))->peers.empty());
}

}  // namespace
}  // namespace tavrin::audio::webrtc::registry
