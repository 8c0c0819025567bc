// The handshake operations: the candidate summary, the look-up and code errors, and two
// collaborator nodes of one process joined by offer and answer codes inside a network
// namespace, with a STUN server there standing in for the public one.
#include "audio/webrtc/handshake.h"

#include "audio/webrtc/events.h"
#include "audio/webrtc/registry.h"
#include "audio/webrtc_codec/webrtc_codec.h"
#include "json/parse.h"
#include "json/read.h"
#include "runtime/runtime.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavrin::audio::webrtc {
namespace {

using graph::OpusApplication;
using handshake::CandidateInit;

// Session look-ups go by node id across the whole process, so each test needs names of its own.
// One counter serves every base: if the first call is for "errors" it gives "errors-1", and a
// following "codes" gives "codes-2".
std::string unique_node(std::string_view base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(++n);
}

TEST(CandidateSummary, CountsEachCandidateLineByItsType) {
  struct Case {
    std::string sdp;
    std::string summary;
  };
  // The address is the fifth space-separated field, and a ".local" one raises mdns in addition to
  // host, so the five counts can add up to more than the number of lines. Leading blanks are
  // skipped, but text before "a=candidate" disqualifies the line. A type without a counter of its
  // own, such as prflx, lands in other.
  const Case cases[] = {
      {"", "host=0 mdns=0 srflx=0 relay=0 other=0"},
      {"v=0\r\na=ice-ufrag:x\r\n", "host=0 mdns=0 srflx=0 relay=0 other=0"},
      {"a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n", "host=1 mdns=0 srflx=0 relay=0 other=0"},
      {"  \ta=candidate:1 1 udp 2130706431 3b1e0c.local 5000 typ host\r\n", "host=1 mdns=1 srflx=0 relay=0 other=0"},
      // Fewer than five fields: no address to look at.
      {"a=candidate:1 1 x.local typ host\n", "host=1 mdns=0 srflx=0 relay=0 other=0"},
      {"a=candidate:2 1 udp 1694498815 198.51.100.7 6000 typ srflx raddr 192.0.2.1 rport 5000\n"
       "a=candidate:3 1 udp 16777215 203.0.113.9 7000 typ relay raddr 0.0.0.0 rport 0\n"
       "a=candidate:4 1 udp 1845501695 198.51.100.8 6001 typ prflx\n",
       "host=0 mdns=0 srflx=1 relay=1 other=1"},
      {"x a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\n", "host=0 mdns=0 srflx=0 relay=0 other=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(handshake::candidate_summary(c.sdp), c.summary) << c.sdp;
}

TEST(IceServers, ReadFromTheServiceFormAndTheDefaultList) {
  // An unknown key is passed over, and the two absent optional fields read as nullopt.
  auto only_urls = json::read<IceServerConfig>(*json::parse(R"({"urls":["stun:h:1"],"extra":1})"));
  ASSERT_TRUE(only_urls);
  EXPECT_EQ(*only_urls, (IceServerConfig{{"stun:h:1"}, std::nullopt, std::nullopt}));
  // The urls field has no default in the record, so leaving it out fails the whole read.
  EXPECT_FALSE(json::read<IceServerConfig>(*json::parse(R"({"username":"u"})")));
  // With duplicates refused, a repeated key fails the read instead of letting one of the two lists
  // win.
  EXPECT_FALSE(json::read<IceServerConfig>(
      *json::parse(R"({"urls":["stun:h:1"],"urls":["stun:h:2"]})", json::DuplicateKeys::Refuse)));

  // The host can come from the environment, so only the scheme and the fixed port are compared.
  const auto servers = collaborator_ice_servers();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(servers[0].urls.size(), 1u);
  EXPECT_TRUE(servers[0].urls[0].starts_with("stun:"));
  EXPECT_TRUE(servers[0].urls[0].ends_with(":19302"));
  EXPECT_FALSE(servers[0].username || servers[0].credential);
}

class HandshakeErrors : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
};

TEST_F(HandshakeErrors, NamedSessionsAndPeersMustExist) {
  const std::string node = unique_node("errors");
  auto no_session = rt_.block_on(handshake::apply_answer(node, "c", "g", "v=0"));
  // Two layers are checked: the outer one says that block_on delivered something, the inner one is
  // the operation's own Result.
  ASSERT_TRUE(no_session && !*no_session);
  EXPECT_EQ(no_session->error().display(), "invalid graph: no WebRTC session for " + node);
  (void)registry::get_or_create(node, 64000, OpusApplication::Audio);
  // The session exists by now, so the look-up gets one step further and fails on the peer. The
  // default candidate is empty, which would mean end of candidates, yet the missing peer is still
  // reported.
  auto no_peer = rt_.block_on(handshake::add_remote_candidate(node, "nobody", CandidateInit{}));
  ASSERT_TRUE(no_peer && !*no_peer);
  EXPECT_EQ(no_peer->error().display(), "invalid graph: no peer nobody in session");
}

TEST_F(HandshakeErrors, ATurnServerWithoutCredentialsIsRefused) {
  // The user name is given but the credential is not, and that half pair is enough for a refusal.
  auto made = rt_.block_on(
      handshake::new_peer_connection({IceServerConfig{{"turn:192.0.2.9:3478?transport=udp"}, "u", std::nullopt}}));
  ASSERT_TRUE(made && !*made);
  EXPECT_TRUE(made->error().display().starts_with("audio stream error: new peer connection: "))
      << made->error().display();
}

TEST_F(HandshakeErrors, MalformedCodesAreRefusedBeforeAnythingIsMade) {
  const std::string node = unique_node("codes");
  struct Case {
    bool offer;
    std::string text;
    std::string error;
  };
  // An offer needs one line feed, an answer needs two. Empty text and "conn" give the same error
  // because both lack the second field; "conn\nguest" has that one and lacks only the third.
  const Case cases[] = {
      {true, "no line feed", "audio stream error: malformed offer code"},
      {false, "", "audio stream error: malformed answer: missing guest_peer_id"},
      {false, "conn", "audio stream error: malformed answer: missing guest_peer_id"},
      {false, "conn\nguest", "audio stream error: malformed answer: missing sdp"},
  };
  for (const Case& c : cases) {
    // Encoding the text properly lets it pass the decoder, so the error comes from splitting the
    // fields.
    const std::string code = *webrtc_codec::encode_sdp(c.text);
    std::optional<error::AppError> failed;
    if (c.offer) {
      auto r = *rt_.block_on(handshake::accept_offer(node, code, 64000, OpusApplication::Audio));
      if (!r) failed = r.error();
    } else {
      auto r = *rt_.block_on(handshake::complete_handshake(node, code));
      if (!r) failed = r.error();
    }
    ASSERT_TRUE(failed) << c.text;
    EXPECT_EQ(failed->display(), c.error) << c.text;
  }
  EXPECT_FALSE(registry::get(node));  // neither made the session
  // This text skips the encoder, so it fails one stage earlier, in the base64 decoding.
  auto bad = rt_.block_on(handshake::complete_handshake(node, "a+b"));
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().display().starts_with("audio stream error: sdp decode base64: "));
}

// Two nodes of this process in side a of a namespace pair; a STUN-only coturn at 192.0.2.1:19302
// takes the public server's place.
class HandshakeInNamespace : public ::testing::Test {
 protected:
  // A skip returns from here with the runtime and the server still unset, and TearDown runs all
  // the same.
  void SetUp() override {
    (void)test::captured_events();
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->enter('a'));
    // Built between enter and leave so that threads started by the constructor inherit side a's
    // network namespace; on Linux a thread keeps its namespace when its creator moves on.
    rt_ = std::make_unique<runtime::Runtime>();
    ns_->leave();
    // The test thread has left the namespace, so the prefix is what starts the server inside side
    // a. The port must be 19302 because collaborator_ice_servers lets only the host be changed.
    coturn_.emplace(test::CoturnOptions{
        .extra = {"--stun-only"}, .address = "192.0.2.1", .port = 19302, .prefix = ns_->exec_prefix('a')});
    ASSERT_TRUE(coturn_->ready()) << coturn_->log();
    ::setenv("TAVRIN_COLLABORATOR_STUN_HOST", "192.0.2.1", 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_COLLABORATOR_STUN_HOST");
    // Leaving the rooms needs a live runtime, so it comes before the reset. After a skipped SetUp
    // there is no runtime and nothing to leave.
    for (const std::string& node : {host_, guest_}) {
      if (rt_) rt_->block_on(registry::leave_room(node));
    }
    rt_.reset();
    coturn_.reset();
  }

  // Both nodes report into one event list, so the count is filtered by node id; an event without
  // that field compares as "" and is not counted.
  std::size_t connected(const std::string& node) const {
    std::size_t n = 0;
    for (auto& e : test::captured_events().events()) {
      if (e.name == events::CONNECTED_EVENT && e.payload.value("nodeId", "") == node) ++n;
    }
    return n;
  }

  // Declared first and therefore destroyed last, after the runtime and the server that work inside
  // the namespace.
  std::optional<test::NetnsPair> ns_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<test::Coturn> coturn_;
  const std::string host_ = unique_node("host");
  const std::string guest_ = unique_node("guest");
};

TEST_F(HandshakeInNamespace, OfferAndAnswerCodesConnectTwoNodes) {
  auto offer = *rt_->block_on(handshake::create_offer(host_, 64000, OpusApplication::Audio));
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->connection_id.size(), 24u);
  const auto offer_text = *webrtc_codec::decode_sdp(offer->code);
  ASSERT_TRUE(offer_text.starts_with(offer->connection_id + "\n"));
  // The trailing space makes this exactly one host candidate: "host=12 " would not match. The
  // connection id line ahead of the SDP does not disturb the count.
  EXPECT_NE(handshake::candidate_summary(offer_text).find("host=1 "), std::string::npos) << offer_text;

  // Blanks and line feeds around a pasted code must be tolerated.
  auto answer =
      *rt_->block_on(handshake::accept_offer(guest_, "  \n" + offer->code + "\n", 64000, OpusApplication::Voip));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_NE(answer->guest_peer_id, offer->connection_id);

  // Before the answer the host names its pending peer by the connection id.
  auto pending = *rt_->block_on(registry::session_state(host_));
  ASSERT_EQ(pending.peers.size(), 1u);
  EXPECT_EQ(pending.peers[0].peer_id, offer->connection_id);

  auto done = *rt_->block_on(handshake::complete_handshake(host_, answer->code));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(
      testing::wait_until([&] { return connected(host_) == 1 && connected(guest_) == 1; }, std::chrono::seconds(30)));
  // The metadata exchange over "ctrl" names each side's peer.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // Each poll takes fresh snapshots. The size checks come first, so peers[0] is read only
        // when it exists.
        auto h = *rt_->block_on(registry::session_state(host_));
        auto g = *rt_->block_on(registry::session_state(guest_));
        return h.peers.size() == 1 && g.peers.size() == 1 && h.peers[0].channels.size() == 1 &&
               g.peers[0].channels.size() == 1;
      },
      std::chrono::seconds(30)));
  // The host's peer has changed its name from the connection id to the guest's id, while the guest
  // goes on knowing the host by the connection id.
  EXPECT_EQ(rt_->block_on(registry::session_state(host_))->peers[0].peer_id, answer->guest_peer_id);
  EXPECT_EQ(rt_->block_on(registry::session_state(guest_))->peers[0].peer_id, offer->connection_id);

  // End of candidates after the remote description: accepted, nothing added.
  for (const char* line : {"", "candidate:"}) {
    // The look-up still goes by connection id, although the peer's visible id is now the guest's.
    auto added = *rt_->block_on(handshake::add_remote_candidate(
        host_, offer->connection_id, CandidateInit{line, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(added) << line;
  }
}

TEST_F(HandshakeInNamespace, TrickleCandidatesEndWithTheGatheringAndTwoHostPeersGetTwoIds) {
  auto first =
      *rt_->block_on(handshake::create_offer_trickle(host_, collaborator_ice_servers(), 64000, OpusApplication::Audio));
  ASSERT_TRUE(first) << first.error().display();
  std::vector<CandidateInit> got;
  for (;;) {
    auto next = rt_->block_on(first->candidates.recv());
    // The stream closes when gathering ends, and that is what stops this loop.
    if (!next || !*next) break;
    got.push_back(**next);
  }
  ASSERT_FALSE(got.empty());
  for (const auto& c : got) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    // An optional without a value is not equal to "", so this also proves that the media id is
    // present.
    EXPECT_EQ(c.sdp_mid, "");
    EXPECT_EQ(c.sdp_mline_index, 0);
    EXPECT_FALSE(c.username_fragment);
  }
  // The node's session already exists, so this call adds a second peer to it.
  auto second =
      *rt_->block_on(handshake::create_offer_trickle(host_, collaborator_ice_servers(), 64000, OpusApplication::Audio));
  ASSERT_TRUE(second);
  EXPECT_NE(first->connection_id, second->connection_id);
  EXPECT_EQ(rt_->block_on(registry::session_state(host_))->peers.size(), 2u);

  // A guest peer under a key it already has replaces it.
  auto session = registry::get_or_create(guest_, 64000, OpusApplication::Audio);
  auto a = *rt_->block_on(handshake::new_guest_peer(guest_, session, "same-key"));
  auto b = *rt_->block_on(handshake::new_guest_peer(guest_, session, "same-key"));
  ASSERT_TRUE(a && b);
  // Registering b took a's place in the table, but the test still holds a's connection and closes
  // it itself.
  EXPECT_EQ(rt_->block_on(registry::session_state(guest_))->peers.size(), 1u);
  (void)rt_->block_on((*a)->close());
}

}  // namespace
}  // namespace tavrin::audio::webrtc
