// The WebRTC session commands through the command table, with sessions in the real registry and
// peers over connection doubles.
#include "ipc/dispatch.h"

#include "audio/webrtc/registry.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/webrtc_doubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tavrin::ipc {
namespace {

using nlohmann::json;
namespace registry = audio::webrtc::registry;

// Sends commands by name through a real dispatcher, so the decoding of the arguments is tested
// along with the commands. The session registry is not part of the fixture and is shared by the
// tests, which is why each works on node ids of its own.
class WebRtcCommands : public ::testing::Test {
 protected:
  WebRtcCommands()
      : dispatcher_(Services{nullptr, std::make_shared<commands::CapturingAppHandle>(), &runtime_, nullptr, nullptr}) {}

  // The answer's JSON text, or the rejection text.
  std::string call(const std::string& command, json args) {
    // The reply callback shares ownership of the promise: if call has given up after 30 seconds, a
    // late answer still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Invocation invocation{command, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); }};
    EXPECT_TRUE(dispatcher_.dispatch(invocation)) << command;
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    auto got = answer.get();
    return got ? got->dump() : "error: " + got.error();
  }

  // Built from the running test's name, such as "cmd-FiguresMuteAndLeave-x" for the suffix "-x".
  // Tests use that suffix for a node that never gets a session.
  std::string node(std::string_view suffix = "") const {
    return std::string("cmd-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(suffix);
  }

  // Puts a peer straight into the session's table, without a handshake. The key and the shown id
  // differ on purpose: commands and answers go by the shown id.
  registry::SharedPeer add_peer(const std::string& key, const std::string& shown) {
    auto session = registry::get_or_create(node(), 64000, audio::graph::OpusApplication::Audio);
    auto peer =
        std::make_shared<audio::webrtc::session::PeerState>(key, std::make_shared<test::FakeConnection>(runtime_));
    peer->peer_id->set(shown);
    test::insert_peer(runtime_, session, peer);
    return peer;
  }

  json identity(std::uint32_t channels) const {
    return {{"nodeId", node()},          {"name", "Me"},         {"channels", channels},     {"codec", "opus"},
            {"profile", "collaborator"}, {"opusBitrate", 96000}, {"opusApplication", "voip"}};
  }

  // Declared before the dispatcher, which holds a pointer to it, so that it is destroyed after it.
  runtime::Runtime runtime_;
  Dispatcher dispatcher_;
};

TEST_F(WebRtcCommands, SetIdentityMakesAnIdleSessionAndBoundsTheChannelCount) {
  const std::string idle = R"({"phase":"idle","roomCode":null,"peers":[]})";
  EXPECT_EQ(call("webrtc_session_state", {{"nodeId", node()}}), idle);
  // Asking for the state must not make a session; only setting the identity does.
  EXPECT_EQ(registry::get(node()), nullptr);
  EXPECT_EQ(call("webrtc_set_identity", identity(0)), "null");
  auto session = registry::get(node());
  ASSERT_NE(session, nullptr);
  // The requested 0 is raised to 1, and further down 1000 is lowered to 255.
  EXPECT_EQ(session->channels->load(), 1u);
  EXPECT_EQ(session->opus_bitrate, 96000u);
  EXPECT_EQ(call("webrtc_set_identity", identity(1000)), "null");
  // Read through the pointer fetched earlier: the second call changed the existing session and did
  // not replace it.
  EXPECT_EQ(session->channels->load(), 255u);
  EXPECT_EQ(session->local_name->get(), "Me");
  EXPECT_EQ(call("webrtc_session_state", {{"nodeId", node()}}), idle);

  json missing = identity(2);
  missing.erase("profile");
  // The command is rejected while its arguments are decoded, and the text names the missing key.
  EXPECT_EQ(call("webrtc_set_identity", missing),
            "error: invalid args `profile` for command `webrtc_set_identity`: command webrtc_set_identity missing "
            "required key profile");
}

TEST_F(WebRtcCommands, DisconnectPeerNamesAMissingSessionAndClosesAKnownPeer) {
  EXPECT_EQ(call("webrtc_disconnect_peer", {{"nodeId", node("-x")}, {"peerId", "p"}}),
            "error: invalid graph: no session for " + node("-x"));
  auto peer = add_peer("key", "shown");
  // Only a missing session is an error; an unknown peer in a known session counts as done.
  EXPECT_EQ(call("webrtc_disconnect_peer", {{"nodeId", node()}, {"peerId", "nobody"}}), "null");
  EXPECT_EQ(call("webrtc_disconnect_peer", {{"nodeId", node()}, {"peerId", "shown"}}), "null");
  // Closed exactly once, and not by the earlier call for "nobody".
  EXPECT_EQ(static_cast<test::FakeConnection&>(*peer->connection).closes.load(), 1);
  EXPECT_EQ(call("webrtc_session_state", {{"nodeId", node()}}), R"({"phase":"idle","roomCode":null,"peers":[]})");
}

TEST_F(WebRtcCommands, FiguresMuteAndLeave) {
  EXPECT_EQ(call("webrtc_buffer_ms", {{"nodeId", node("-x")}}), "0");
  EXPECT_EQ(call("webrtc_peer_stats", {{"nodeId", node("-x")}}), "{}");
  EXPECT_EQ(call("webrtc_peer_pings", {{"nodeId", node("-x")}}), "{}");
  // Muting in a node without a session is accepted too, and answers null.
  EXPECT_EQ(call("webrtc_set_peer_muted", {{"nodeId", node("-x")}, {"peerId", "p"}, {"muted", true}}), "null");

  auto one = add_peer("key-1", "guest-1");
  auto two = add_peer("key-2", "guest-2");
  one->ping_ms->store(35);
  one->packets->store(1200);
  one->lost->store(3);
  EXPECT_EQ(call("webrtc_buffer_ms", {{"nodeId", node()}}), "0");  // no graph input yet
  EXPECT_EQ(call("webrtc_peer_stats", {{"nodeId", node()}}),
            R"({"guest-1":{"pingMs":35,"packets":1200,"lost":3},"guest-2":{"pingMs":0,"packets":0,"lost":0}})");
  // Both peers are listed, the second with 0 because its ping was never stored.
  EXPECT_EQ(call("webrtc_peer_pings", {{"nodeId", node()}}), R"({"guest-1":35,"guest-2":0})");

  EXPECT_EQ(call("webrtc_set_peer_muted", {{"nodeId", node()}, {"peerId", "guest-2"}, {"muted", true}}), "null");
  EXPECT_TRUE(two->muted->load());
  // A string is not taken for a boolean. Only the fixed beginning of the text is compared.
  EXPECT_TRUE(call("webrtc_set_peer_muted", {{"nodeId", node()}, {"peerId", "guest-2"}, {"muted", "yes"}})
                  .starts_with("error: invalid args `muted` for command `webrtc_set_peer_muted`: "));

  auto session = registry::get(node());
  auto consumer = session->inbound->register_consumer(48000, false);
  EXPECT_EQ(call("webrtc_buffer_ms", {{"nodeId", node()}}), "0");  // nothing buffered, whatever the target
  consumer.depth_cell->store(14400);                               // what its last block found queued
  // 14400 frames at 48 kHz are 14400 * 1000 / 48000 = 300 ms.
  EXPECT_EQ(call("webrtc_buffer_ms", {{"nodeId", node()}}), "300");

  EXPECT_EQ(call("webrtc_leave_room", {{"nodeId", node()}}), "null");
  // Leaving took both peers out of the figures.
  EXPECT_EQ(call("webrtc_peer_pings", {{"nodeId", node()}}), "{}");
  // Leaving where there is no session succeeds as well.
  EXPECT_EQ(call("webrtc_leave_room", {{"nodeId", node("-x")}}), "null");
}

}  // namespace
}  // namespace tavrin::ipc
