/*
 * Drives the control-channel protocol, the connection's state reports and the answering end's
 * channel handler against doubles of a channel and a connection. The fixture gives each test a
 * session holding one peer, and a test decides when handlers are wired and when the channel opens.
 * Messages go in through the fake channel; results are read from the peer's shared cells, the
 * fake's list of sent texts, the registry's table and the captured events. Pings and pongs use a
 * fixed wall clock, so round trips are exact, while periods, the quiet delay and rate limits run
 * in real time and need waiting.
 */
#include "audio/webrtc/channels.h"

#include "audio/webrtc/events.h"
#include "audio/webrtc/registry.h"
#include "runtime/runtime.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::audio::webrtc::channels {
namespace {

using graph::NetCodec;
using graph::OpusApplication;
using graph::WebRtcProfile;
using registry::SharedPeer;
using registry::SharedSession;
using test::FakeChannel;
using test::FakeConnection;

// With the clock held here every round trip is plain arithmetic: "Q999000" must give 1'000'000 -
// 999'000 = 1000 ms.
constexpr std::uint64_t NOW_MS = 1'000'000;
std::uint64_t fixed_clock() { return NOW_MS; }

// One session with one peer "p" whose "ctrl" channel is a double, wired by the test.
class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::captured_events();
    // Sessions and captured events are looked up by node id and shared by the whole process, so
    // the id carries the test's name to keep one test's results out of another's.
    node_ = std::string("ctrl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    session_ = registry::get_or_create(node_, 64000, OpusApplication::Audio);
    connection_ = std::make_shared<FakeConnection>(rt_);
    peer_ = add_peer("p", connection_);
    ctrl_ = std::make_shared<FakeChannel>(rt_, "ctrl");
  }

  SharedPeer add_peer(const std::string& key, std::shared_ptr<Connection> connection) {
    auto peer = std::make_shared<session::PeerState>(key, std::move(connection));
    test::insert_peer(rt_, session_, peer);
    return peer;
  }

  // Hands over the peer's and the session's own cells: handler writes show up in peer_, and
  // changes to session_ reach the sender. Registration may complete after wire_ctrl_channel has
  // returned, hence the wait. A failed ASSERT leaves only this helper, not the calling test.
  void wire() {
    wire_ctrl_channel(node_, ctrl_, peer_->ping_ms, peer_->liveness, peer_->name, peer_->channels, peer_->peer_id,
                      session_->local_name, session_->channels, session_->profile, session_->codec, fixed_clock);
    ASSERT_TRUE(testing::wait_until([&] { return ctrl_->wired(); }));
  }

  // Compares the id that the state snapshot reports, not the key of the table: once a test sets
  // peer_id to "guest-9", that is the name to ask for, though the key is still "p".
  bool in_table(const std::string& key) {
    auto state = *rt_.block_on(registry::session_state(node_));
    for (const auto& p : state.peers) {
      if (p.peer_id == key) return true;
    }
    return false;
  }

  // The capture is shared by the tests of the process, so events are narrowed to this test's node;
  // a payload without "nodeId" reads as "" and does not match.
  std::vector<commands::CapturingAppHandle::Event> my_events(std::string_view name) const {
    std::vector<commands::CapturingAppHandle::Event> out;
    for (auto& e : test::captured_events().events()) {
      if (e.name == name && e.payload.value("nodeId", "") == node_) out.push_back(e);
    }
    return out;
  }

  // Declared first and so destroyed after the other members, since the connection and channel
  // doubles are built on it.
  runtime::Runtime rt_;
  std::string node_;
  SharedSession session_;
  std::shared_ptr<FakeConnection> connection_;
  SharedPeer peer_;
  std::shared_ptr<FakeChannel> ctrl_;
};

TEST(CtrlMetadata, IsCompactKeyOrderedAndSaysOneChannelForDashboardInput) {
  EXPECT_EQ(ctrl_metadata("", 2, WebRtcProfile::Collaborator, NetCodec::Opus),
            R"({"c":2,"format":"opus","n":"","profile":"collaborator","sampleRate":48000,"version":1})");
  // The count of 8 is passed in but 1 is announced for this profile. Quotes in the name are
  // escaped, while the non-ASCII letter stays as UTF-8.
  EXPECT_EQ(ctrl_metadata("Zoë \"x\"", 8, WebRtcProfile::DashboardInput, NetCodec::PcmI16),
            R"({"c":1,"format":"pcm-i16","n":"Zoë \"x\"","profile":"dashboard-input","sampleRate":48000,"version":1})");
  EXPECT_EQ(ctrl_metadata("a", 1, WebRtcProfile::Collaborator, NetCodec::PcmF32),
            R"({"c":1,"format":"pcm-f32","n":"a","profile":"collaborator","sampleRate":48000,"version":1})");
}

TEST_F(Ctrl, PingsAreEchoedAndPongsMeasuredByTheLocalClock) {
  struct Case {
    const char* name;
    std::string message;
    bool is_text;
    std::vector<std::string> sent;  // what the reader answers
    std::uint32_t ping;             // the round trip afterwards (77: untouched)
  };
  // A ping's text is echoed without being read as a number, but a pong must be digits with at most
  // a leading plus. 18446744073709551616 is 2^64, one more than 64 bits hold. A pong from the
  // future gives 0 instead of wrapping around. Just three cases draw an answer, which stays below
  // the limit of PINGS_ANSWERED_PER_SECOND; adding more than two further ones would run into it.
  const Case cases[] = {
      {"ping", "P123", true, {"Q123"}, 77},
      {"empty ping", "P", true, {"Q"}, 77},
      {"ping that is no number", "Pabc", true, {"Qabc"}, 77},
      {"pong", "Q999000", true, {}, 1000},
      {"pong with plus", "Q+999995", true, {}, 5},
      {"pong from the future", "Q2000000", true, {}, 0},
      {"pong far past keeps the low 32 bits", "Q+0", true, {}, static_cast<std::uint32_t>(NOW_MS)},
      {"negative pong", "Q-5", true, {}, 77},
      {"pong with junk", "Q12a", true, {}, 77},
      {"empty pong", "Q", true, {}, 77},
      {"pong past 64 bits", "Q18446744073709551616", true, {}, 77},
      {"pong of plus alone", "Q+", true, {}, 77},
      {"binary ping", "P1", false, {}, 77},
      {"not UTF-8", "P\xff", true, {}, 77},
      {"overlong UTF-8", "P\xc0\xaf", true, {}, 77},
      {"unknown letter", "X1", true, {}, 77},
      {"empty text", "", true, {}, 77},
  };
  wire();
  ctrl_->open();  // the sender's first metadata and ping go out at once
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() == 2; }));
  for (const Case& c : cases) {
    // Reset for each case to a value that no case produces; 0 would not do, because the pong from
    // the future really stores 0.
    peer_->ping_ms->store(77);
    const auto before = ctrl_->sent().size();
    // The fake runs the message handler before it returns, so the results can be checked without
    // waiting. The sender's next pair comes only after CTRL_PERIOD, and the loop counts on being
    // done by then.
    ctrl_->deliver({c.is_text, std::vector<std::uint8_t>(c.message.begin(), c.message.end())});
    auto sent = ctrl_->sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.sent)
        << c.name;
    EXPECT_EQ(peer_->ping_ms->load(), c.ping) << c.name;
  }
}

TEST_F(Ctrl, APingWithoutAnswerIsReportedByItsAgeUntilAnAnswerSettlesIt) {
  wire();
  ctrl_->open();
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() == 2; }));  // M, then P1000000
  const session::Liveness& live = *peer_->liveness;
  EXPECT_EQ(live.unanswered_since.load(), NOW_MS);
  // The larger figure wins: the ping has been open for 4500 ms against 40 measured, while in the
  // next check 6000 measured beats the same 4500.
  EXPECT_EQ(reported_ping(40, live, NOW_MS + 4500), 4500u);  // nothing came back for 4.5 s
  EXPECT_EQ(reported_ping(6000, live, NOW_MS + 4500), 6000u);
  // Now lies 5 ms before the ping was sent; an unsigned difference would wrap to a huge age, so
  // the measured value must stand.
  EXPECT_EQ(reported_ping(40, live, NOW_MS - 5), 40u);  // a clock stepped back
  ctrl_->deliver_text("Q999999");                       // an older ping's answer settles nothing
  EXPECT_EQ(live.unanswered_since.load(), NOW_MS);
  ctrl_->deliver_text("Q1000000");
  EXPECT_EQ(live.unanswered_since.load(), 0u);
  // The matching pong measured 1'000'000 - 1'000'000 = 0, and with unanswered_since back at 0 no
  // ping is open whose age could count.
  EXPECT_EQ(reported_ping(peer_->ping_ms->load(), live, NOW_MS + 4500), 0u);
}

TEST_F(Ctrl, APeerNotHeardIsReportedOnceAndAgainConnectedWhenHeard) {
  // Events must carry the current content of this cell, not the key "p" the peer was stored under.
  peer_->peer_id->set("guest-9");
  wire();
  ctrl_->open();
  // The silence is real time: nothing is delivered after the open, so the wait has to outlast
  // QUIET_AFTER_MS, with ten seconds to spare for a slow machine.
  ASSERT_TRUE(testing::wait_until([&] { return !my_events(events::ERROR_EVENT).empty(); },
                                  std::chrono::milliseconds(QUIET_AFTER_MS) + std::chrono::seconds(10)));
  const auto quiet = my_events(events::ERROR_EVENT);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].payload,
            (nlohmann::json{{"error", "audio stream error: peer guest-9 not heard for 3 s"}, {"nodeId", node_}}));
  EXPECT_TRUE(in_table("guest-9"));  // the connection decides when it is gone
  ctrl_->deliver_text("Q1");
  const auto back = my_events(events::CONNECTED_EVENT);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, (nlohmann::json{{"nodeId", node_}, {"peerId", "guest-9"}}));
  // The first message ended the quiet state, so a further one must not report the peer connected a
  // second time.
  ctrl_->deliver_text("Q2");
  EXPECT_EQ(my_events(events::CONNECTED_EVENT).size(), 1u);
}

TEST_F(Ctrl, MetadataSetsNameAndCountByTheirTypes) {
  struct Case {
    const char* message;
    std::string name;
    std::uint32_t count;
  };
  // A field that is missing or of the wrong type is reset, not kept: the name to "" and the count
  // to 0. 2.0 and 1e1 are floating-point numbers in JSON and so count as wrong types. 4294967298
  // is 2^32 + 2, of which the low 32 bits, 2, remain. Valid JSON that is no object resets both.
  const Case cases[] = {
      {R"(M{"c":2,"n":"Ann","format":"opus"})", "Ann", 2},
      {R"(M{"n":"Bo"})", "Bo", 0},
      {R"(M{"c":4294967298})", "", 2},
      {R"(M{"c":2.0,"n":"x"})", "x", 0},
      {R"(M{"c":-1})", "", 0},
      {R"(M{"c":"2"})", "", 0},
      {R"(M{"c":1e1})", "", 0},
      {R"(M{"n":5,"c":3})", "", 3},
      {"M5", "", 0},
      {"M[1,2]", "", 0},
  };
  wire();
  for (const Case& c : cases) {
    // Both cells start with values that no case expects, so a field left alone would be noticed.
    peer_->name->set("before");
    peer_->channels->store(9);
    ctrl_->deliver_text(c.message);
    EXPECT_EQ(peer_->name->get(), c.name) << c.message;
    EXPECT_EQ(peer_->channels->load(), c.count) << c.message;
  }
  // Text that does not parse as JSON changes nothing, unlike parsed JSON of the wrong shape. "Bye"
  // and "b" are here because a bye must be exactly "B"; the table check after the loop shows that
  // neither removed the peer.
  for (const char* ignored : {"M{", "M", "Mnull x", "Bye", "b"}) {
    peer_->name->set("kept");
    peer_->channels->store(9);
    ctrl_->deliver_text(ignored);
    EXPECT_EQ(peer_->name->get(), "kept") << ignored;
    EXPECT_EQ(peer_->channels->load(), 9u) << ignored;
  }
  EXPECT_TRUE(in_table("p"));
}

TEST_F(Ctrl, MetaEventOnlyWhenNameOrCountChanges) {
  peer_->peer_id->set("guest-7");
  wire();
  // Format placeholders, a quote, a line feed and a non-ASCII letter must all reach the event
  // unchanged.
  const std::string odd_name = "{} %s \"\n\u00e9";
  const nlohmann::json first = {{"c", 2}, {"n", odd_name}};
  ctrl_->deliver_text("M" + first.dump());
  ctrl_->deliver_text("M" + first.dump());
  ctrl_->deliver_text(R"(M{"c":2,"n":"Other"})");
  ctrl_->deliver_text(R"(M{"c":1,"n":"Other"})");  // changes inside the interval are held
  ASSERT_EQ(my_events(events::META_EVENT).size(), 1u);
  const auto held_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until([&] { return std::chrono::steady_clock::now() - held_since > META_EVENT_INTERVAL; },
                                  META_EVENT_INTERVAL * 3));
  // No timer sends a held change; it goes out with the first metadata that arrives after the
  // interval. The repeat that follows changes nothing and adds no event.
  ctrl_->deliver_text(R"(M{"c":1,"n":"Other"})");  // the peer's next repeat brings the latest state
  ctrl_->deliver_text(R"(M{"c":1,"n":"Other"})");
  const auto events = my_events(events::META_EVENT);
  // The state between them, two channels under the name "Other", is never reported: the second
  // event goes straight to the latest values.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload,
            (nlohmann::json{{"channels", 2}, {"name", odd_name}, {"nodeId", node_}, {"peerId", "guest-7"}}));
  EXPECT_EQ(events[1].payload,
            (nlohmann::json{{"channels", 1}, {"name", "Other"}, {"nodeId", node_}, {"peerId", "guest-7"}}));
}

// The bounds are per second of the flood: on a slow machine a flood may take more than one.
std::size_t seconds_begun(std::chrono::steady_clock::time_point since) {
  // Counts a started second as a whole one: 0.4 s gives 1 and 1.2 s gives 2.
  return 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - since) / std::chrono::seconds(1));
}

TEST_F(Ctrl, AFloodingPeerIsBounded) {
  // The channel is wired but not opened until the ping part, so the sender adds nothing during the
  // metadata flood.
  wire();
  const auto meta_flood = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    ctrl_->deliver_text("M" + nlohmann::json{{"c", 1}, {"n", "n" + std::to_string(i)}}.dump());
  const std::size_t meta_seconds = seconds_begun(meta_flood);
  EXPECT_GE(my_events(events::META_EVENT).size(), 1u);
  EXPECT_LE(my_events(events::META_EVENT).size(), meta_seconds);
  EXPECT_EQ(peer_->name->get(), "n999");  // stored all along, reported at the rate

  const std::string long_name = std::string(70, 'x') + "é";
  ctrl_->deliver_text("M" + nlohmann::json{{"n", long_name}}.dump());
  EXPECT_EQ(peer_->name->get(), std::string(MAX_PEER_NAME_CHARS, 'x'));
  // The limit counts code points, not bytes: 63 letters and the first é make 64 characters in 65
  // bytes, and the second é is cut.
  EXPECT_EQ(bounded_name(std::string(63, 'x') + "éé"), std::string(63, 'x') + "é");

  ctrl_->open();
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() >= 2; }));  // the sender's own M and P
  const auto before = ctrl_->sent().size();
  const auto ping_flood = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ctrl_->deliver_text("P" + std::to_string(i));
  // The answers' second need not begin with the flood: one more may be begun.
  EXPECT_LE(ctrl_->sent().size() - before, (seconds_begun(ping_flood) + 1) * PINGS_ANSWERED_PER_SECOND);
  // The upper bound alone would also hold if no ping were answered at all.
  EXPECT_GE(ctrl_->sent().size() - before, 1u);
}

TEST_F(Ctrl, ByeRemovesThePeerOnceAndTheCloseAfterItAddsNothing) {
  // Held weakly so that the test does not keep the feed alive; its expiry shows that the peer's
  // feeds were dropped along with the peer.
  std::weak_ptr<stream_recv::ChannelFeed> feed = session_->inbound->attach_channel("p:0", 0);
  wire();
  ctrl_->deliver_text("B");
  ctrl_->deliver_text("B");
  EXPECT_FALSE(in_table("p"));
  EXPECT_TRUE(feed.expired());
  ctrl_->closed_now();
  // Waits until the close handler has run to its end; otherwise finding a single event could
  // merely mean that the second was not out yet.
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->close_steps_done.load() == 1; }));
  const auto events = my_events(events::DISCONNECTED_EVENT);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"nodeId", node_}, {"peerId", "p"}}));
}

// Without a bye before it, the close itself is the one to remove the peer and report it.
TEST_F(Ctrl, ClosingTheChannelRemovesThePeer) {
  wire();
  ctrl_->closed_now();
  ASSERT_TRUE(testing::wait_until([&] { return my_events(events::DISCONNECTED_EVENT).size() == 1; }));
  EXPECT_FALSE(in_table("p"));
}

TEST_F(Ctrl, SenderRepeatsMetadataAndPingEveryPeriodWithFreshValues) {
  session_->local_name->set("Me");
  session_->channels->store(2);
  ctrl_->open();  // already open when wired: the sender starts at once
  wire();
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() >= 2; }));
  EXPECT_EQ(ctrl_->sent()[0],
            R"(M{"c":2,"format":"opus","n":"Me","profile":"collaborator","sampleRate":48000,"version":1})");
  EXPECT_EQ(ctrl_->sent()[1], "P1000000");
  // Changed after the first round; the third message carries the new name only because the sender
  // reads the cells again for each round. The wait below spans a real CTRL_PERIOD.
  session_->local_name->set("Renamed");
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() >= 4; }));
  EXPECT_EQ(ctrl_->sent()[2],
            R"(M{"c":2,"format":"opus","n":"Renamed","profile":"collaborator","sampleRate":48000,"version":1})");
  EXPECT_EQ(ctrl_->sent()[3], "P1000000");
}

// Reuses the fixture without calling wire(), so removals and reports here come from the
// connection's events alone.
class PeerEvents : public Ctrl {};

TEST_F(PeerEvents, OnlyFailedAndClosedRemoveAndReportAndTheyReportEveryTime) {
  using S = ConnectionState;
  std::weak_ptr<stream_recv::ChannelFeed> feed = session_->inbound->attach_channel("p:0", 0);
  wire_peer_events(connection_, "p", node_, peer_->peer_id, session_);
  // Disconnected is among the harmless states because a connection can recover from it, as the
  // Connected after it plays through.
  for (S harmless : {S::Unspecified, S::New, S::Connecting, S::Connected, S::Disconnected, S::Connected}) {
    connection_->report(harmless);
    EXPECT_TRUE(in_table("p")) << to_string(harmless);
  }
  EXPECT_FALSE(feed.expired());
  EXPECT_TRUE(my_events(events::DISCONNECTED_EVENT).empty());

  connection_->report(S::Failed);
  EXPECT_FALSE(in_table("p"));
  EXPECT_TRUE(feed.expired());
  // The entry is already gone by now, yet the report goes out again, which makes two events.
  connection_->report(S::Closed);
  EXPECT_EQ(my_events(events::DISCONNECTED_EVENT).size(), 2u);
}

TEST_F(PeerEvents, ANewerConnectionUnderTheSameKeyStays) {
  wire_peer_events(connection_, "p", node_, peer_->peer_id, session_);
  auto newer = std::make_shared<FakeConnection>(rt_);
  add_peer("p", newer);
  // The old connection fails while the table holds the newer one under "p". Removal compares
  // connections, so the entry stays, but the failure is still reported.
  connection_->report(ConnectionState::Failed);
  EXPECT_TRUE(in_table("p"));
  EXPECT_EQ(my_events(events::DISCONNECTED_EVENT).size(), 1u);
}

TEST_F(PeerEvents, GuestStoresAndWiresItsChannelsByExactLabel) {
  auto handler = guest_channel_handler("p", node_, session_, peer_->peer_id);
  connection_->on_data_channel(handler);
  for (const char* other : {"Audio", "CTRL", "chat"}) {
    auto c = std::make_shared<FakeChannel>(rt_, other);
    connection_->offer(c);
    EXPECT_FALSE(c->wired()) << other;
  }
  EXPECT_EQ(peer_->audio_channel.get(), nullptr);
  EXPECT_EQ(peer_->ctrl_channel.get(), nullptr);

  auto audio = std::make_shared<FakeChannel>(rt_, "audio");
  connection_->offer(audio);
  EXPECT_EQ(peer_->audio_channel.get(), audio);
  // A second channel with the same label takes the place of the first in the peer's entry.
  auto audio_again = std::make_shared<FakeChannel>(rt_, "audio");
  connection_->offer(audio_again);
  EXPECT_EQ(peer_->audio_channel.get(), audio_again);

  connection_->offer(ctrl_);
  EXPECT_EQ(peer_->ctrl_channel.get(), ctrl_);
  ctrl_->open();
  // Metadata going out shows that the handler wired the channel as well as storing it.
  ASSERT_TRUE(testing::wait_until([&] { return ctrl_->sent().size() >= 2; }));
  EXPECT_TRUE(ctrl_->sent()[0].starts_with("M{"));
}

TEST_F(PeerEvents, ACtrlChannelForAPeerAlreadyGoneIsNeverWired) {
  // The entry must be gone before the channel is offered, since the handler looks the peer up in
  // the table; the non-null result confirms that it was there to remove.
  ASSERT_NE(*rt_.block_on(registry::remove_peer(node_, "p")), nullptr);
  connection_->on_data_channel(guest_channel_handler("p", node_, session_, peer_->peer_id));
  connection_->offer(ctrl_);
  ctrl_->open();
  EXPECT_FALSE(ctrl_->wired());
  EXPECT_TRUE(ctrl_->sent().empty());
  EXPECT_EQ(peer_->ctrl_channel.get(), nullptr);
}

}  // namespace
}  // namespace tavrin::audio::webrtc::channels
