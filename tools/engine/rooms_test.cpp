// Rooms between `tavrin-engine serve` processes, as two copies of the application meet: both run
// on side a of a namespace pair, with the relay service of tests/support (over TLS, trusted
// through a test CA) on that side's loopback and a STUN-only coturn in the public server's
// place. The session commands are driven over the peers the room made.

#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/fake_signaling.h"
#include "tests/support/netns.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_media.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media = audio::pipeline::file_reader::testing;
using collaborator::TONE_AMPLITUDE;

// The password hash that create_room() sets on each room and join_room() sends unless told
// otherwise. It is also the text searched for in the logs.
const std::string HASH(64, 'a');
// As long as HASH but different, so a join with it fails on the comparison and not on the length.
const std::string OTHER_HASH(64, 'b');

// Gives each test its own namespace pair, STUN server and signaling service. The engines are
// locals of the test bodies, so they are destroyed before the fixture members they talk to.
class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, which matters because ns_, coturn_ and
    // service_ are still empty at this point.
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    coturn_.emplace(test::CoturnOptions{
        .extra = {"--stun-only"}, .address = "192.0.2.1", .port = 19302, .prefix = ns_->exec_prefix('a')});
    ASSERT_TRUE(coturn_->ready()) << coturn_->log();
    // The stream is a temporary, closed at the end of this statement, so the certificate is
    // complete in the file before an engine is started with its path.
    std::ofstream(dir_.file("ca.pem")) << ca_.certificate_pem();
    // The service's socket lives in side a, where the engines run.
    ASSERT_TRUE(ns_->enter('a'));
    service_.emplace(ca_.issue_localhost());
    // A socket keeps the network namespace it was created in, so the service stays on side a's
    // loopback after the test thread goes back.
    ns_->leave();
  }

  // `name` picks the data and config directories, so engines that run side by side need different
  // names. `base` replaces the signaling address; service_ must exist even then, since the
  // argument of value_or is evaluated either way.
  ServeProcess::Options engine(const std::string& name, std::optional<std::string> base = std::nullopt) const {
    ServeProcess::Options options;
    options.data_dir = dir_.file(name + "-data");
    options.environment = {{"XDG_CONFIG_HOME", dir_.file(name + "-config")},
                           {"TAVRIN_SIGNALING_BASE", base.value_or(service_->base())},
                           {"TAVRIN_COLLABORATOR_STUN_HOST", "192.0.2.1"},
                           {"SSL_CERT_FILE", dir_.file("ca.pem")},
                           {"TAVRIN_LOG", "info"}};
    options.wrapper = ns_->exec_prefix('a');
    return options;
  }

  // Returns a value, so it can't use ASSERT, which needs a void function. After a failure it
  // returns null and the test goes on; a caller that expects null then passes its own comparison,
  // but the failure is already recorded here.
  static json ok(const std::optional<json>& answer) {
    EXPECT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  }
  // The counterpart of ok() for commands that must be refused: an answer without "error" is
  // recorded as a failure and gives an empty string.
  static std::string error(const std::optional<json>& answer) {
    EXPECT_TRUE(answer && answer->contains("error")) << (answer ? answer->dump() : "no answer");
    return answer && answer->contains("error") ? (*answer)["error"].get<std::string>() : std::string();
  }

  // Returns the room code. If the command failed, ok() gives null and get<std::string>() throws,
  // which ends the test as a failure.
  static std::string create_room(ServeProcess& host, const std::string& node) {
    return ok(host.call("webrtc_create_room", {{"nodeId", node},
                                               {"opusBitrate", 64000},
                                               {"opusApplication", "audio"},
                                               {"profile", "collaborator"},
                                               {"passwordHash", HASH}}))
        .get<std::string>();
  }
  static void join_room(ServeProcess& guest, const std::string& node, const std::string& code,
                        const std::string& hash = HASH) {
    // A null answer only means that the join was accepted for an attempt. Whether it worked
    // arrives later as a webrtc_connected or webrtc_error event, so callers wait for one of these.
    EXPECT_EQ(ok(guest.call("webrtc_join_room", {{"nodeId", node},
                                                 {"roomCode", code},
                                                 {"opusBitrate", 64000},
                                                 {"opusApplication", "audio"},
                                                 {"passwordHash", hash}})),
              json(nullptr));
  }
  static json state(ServeProcess& engine, const std::string& node) {
    return ok(engine.call("webrtc_session_state", {{"nodeId", node}}));
  }

  // Creates a room on `host`'s node "h", joins it from `guest`'s node "g" and waits until both
  // sides report the peer connected.
  void meet(ServeProcess& host, ServeProcess& guest) {
    const std::string code = create_room(host, "h");
    // The code alone doesn't show that the host's socket has reached the service, so the guest
    // joins only after the service has counted the host.
    ASSERT_TRUE(service_->wait_until([](const SignalingRecord& r) { return r.hosts_connected == 1; }));
    join_room(guest, "g", code);
    // An ASSERT here only returns from meet(), not from the test; callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(host.wait_event("audio://webrtc_connected", nullptr, 60s)) << host.log() << guest.log();
    ASSERT_TRUE(guest.wait_event("audio://webrtc_connected", nullptr, 60s)) << guest.log();
  }

  // A graph that plays a looping tone into the collaborator node and records what its peer sends.
  json tone_and_recording(const std::string& node, const std::string& peer, double hz, const std::string& heard) {
    const std::string tone = dir_.file(node + "-tone.wav");
    media::write_f32_wav(tone, 48000, 1, collaborator::tone(1, 2, hz));
    json player = collaborator::file_player(tone, "tone");
    // Looping keeps the tone going for as long as the peer records, whatever the length of the
    // file.
    player["data"]["loopEnabled"] = true;
    json sender = collaborator::node("opus", 1, node);
    sender["data"]["opusBitrate"] = 64000;  // the room's, which made the session
    json heard_edge = collaborator::edge(node, "rec");
    // The handle carries the peer's id, so the graph can only be built once the peers have met:
    // for the peer "abc" it reads "peer:abc:0".
    heard_edge["sourceHandle"] = "peer:" + peer + ":0";
    heard_edge["targetHandle"] = "ch1";
    return {{"nodes", {player, sender, collaborator::recorder(heard, 1)}},
            {"edges", {collaborator::edge("tone", node), heard_edge}}};
  }

  // Members are destroyed in reverse order, so the namespaces go last, after the service and
  // coturn that live in them. The optionals are filled in SetUp, past the check that may skip the
  // test.
  std::optional<test::NetnsPair> ns_;
  std::optional<test::Coturn> coturn_;
  TempDir dir_;
  TestCa ca_ = TestCa::create();
  std::optional<FakeSignaling> service_;
};

// Walks one guest through joins that fail for different reasons while the same host stays in its
// room. The service's counters then show which of the attempts reached it.
TEST_F(Rooms, GuestFailuresReachTheInterfaceAsErrorEvents) {
  ServeProcess host(engine("host"));
  ServeProcess guest(engine("guest"));
  const std::string code = create_room(host, "h");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  EXPECT_EQ(state(host, "h"), (json{{"phase", "hosting"}, {"roomCode", code}, {"peers", json::array()}}));
  ASSERT_TRUE(service_->wait_until([](const SignalingRecord& r) { return r.hosts_connected == 1; }));
  const SignalingConnection hosted = service_->record().connections.at(0);
  EXPECT_EQ(hosted.room, code);
  // The whole query is compared, so an additional parameter would fail here as well.
  EXPECT_EQ(hosted.query, "role=host&passwordHash=" + HASH);
  EXPECT_FALSE(hosted.header("authorization"));

  struct Case {
    std::string code;
    std::string hash;
    std::string error;
  };
  // The code is not known in advance and could happen to be ZZZZZZ; YYYYYY then serves as the code
  // that no room has.
  const std::string absent = code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ";
  // The join command itself succeeds in all three cases, as join_room() expects; the failure
  // follows as an event whose text is "audio stream error: " and then the text given here.
  const std::vector<Case> cases = {
      {absent, HASH, "signaling: room not found"},
      {code, OTHER_HASH, "signaling: wrong password"},
      {code + "&role=host", HASH, "signaling: invalid room code"},
  };
  for (const Case& c : cases) {
    // Taken before the join, so that the wait starts past the error events of the earlier cases,
    // which a null predicate would accept too.
    const std::size_t from = guest.events().size();
    join_room(guest, "g", c.code, c.hash);
    auto failed = guest.wait_event("audio://webrtc_error", nullptr, 30s, from);
    ASSERT_TRUE(failed) << c.code;
    // Comparing the whole payload, not only the error text, also rules out extra keys.
    EXPECT_EQ(failed->dump(), json({{"error", "audio stream error: " + c.error}, {"nodeId", "g"}}).dump());
  }
  EXPECT_EQ(service_->record().guests_connected, 2u);  // the third never left the engine

  // A service that closes every guest at once: three attempts back to back, then the error.
  service_->close_guests_at_once(true);
  const std::size_t from = guest.events().size();
  join_room(guest, "g", code);
  auto failed = guest.wait_event("audio://webrtc_error", nullptr, 60s, from);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "audio stream error: could not connect after 3 attempts");
  // The two guests counted before plus the three attempts of this join.
  EXPECT_EQ(service_->record().guests_connected, 5u);
  // Giving up doesn't bring the node back to "idle": it stays "joining", with no room code and no
  // peers. The next test sees "idle" after webrtc_leave_room.
  EXPECT_EQ(state(guest, "g"), (json{{"phase", "joining"}, {"roomCode", nullptr}, {"peers", json::array()}}));
  const std::string log = guest.log();
  std::size_t retries = 0;
  // Each search starts one character past the last match, so an occurrence is counted once and the
  // loop ends at npos.
  for (auto at = log.find("join attempt failed, retrying"); at != std::string::npos;
       at = log.find("join attempt failed, retrying", at + 1))
    ++retries;
  // The search covers the guest's whole log, so a retry line from one of the refused joins above
  // would count too.
  EXPECT_EQ(retries, 3u) << log;
  // Neither the address nor the password hash reaches the log.
  EXPECT_EQ(log.find(HASH), std::string::npos);
  EXPECT_EQ(host.log().find(HASH), std::string::npos);
}

// One long run whose steps build on each other: the identities are set before the room exists, the
// peer ids are read from the recorded signaling messages, and the session commands then address
// the peers by these ids.
TEST_F(Rooms, TwoEnginesMeetInARoomAndTheSessionCommandsActOnTheirPeers) {
  ServeProcess host(engine("host"));
  ServeProcess guest(engine("guest"));
  const json identity = {
      {"codec", "opus"}, {"profile", "collaborator"}, {"opusBitrate", 64000}, {"opusApplication", "audio"}};
  // `base` is a copy, so `identity` stays as it is and serves both engines; update() overwrites
  // keys that are already there.
  auto with = [&](json base, json extra) {
    base.update(extra);
    return base;
  };
  // The two sides get different names and channel counts, so metadata that ended up on the wrong
  // side would show.
  EXPECT_EQ(
      ok(host.call("webrtc_set_identity", with(identity, {{"nodeId", "h"}, {"name", "Hosting"}, {"channels", 1}}))),
      json(nullptr));
  EXPECT_EQ(
      ok(guest.call("webrtc_set_identity", with(identity, {{"nodeId", "g"}, {"name", "Guest"}, {"channels", 2}}))),
      json(nullptr));
  const std::string code = create_room(host, "h");
  ASSERT_TRUE(service_->wait_until([](const SignalingRecord& r) { return r.hosts_connected == 1; }));
  join_room(guest, "g", code);

  // The inner lambda holds its own copy of the node name and so outlives this call. A payload
  // without "nodeId" reads as an empty name and doesn't match.
  const auto named = [](const std::string& node) {
    return [node](const json& p) { return p.value("nodeId", "") == node; };
  };
  ASSERT_TRUE(host.wait_event("audio://webrtc_connected", named("h"), 60s)) << host.log() << guest.log();
  ASSERT_TRUE(guest.wait_event("audio://webrtc_connected", named("g"), 60s));
  // Metadata has an event of its own besides webrtc_connected, so it is waited for separately.
  auto met = host.wait_event("audio://webrtc_meta", named("h"), 30s);
  ASSERT_TRUE(met);
  EXPECT_EQ((*met)["name"], "Guest");
  EXPECT_EQ((*met)["channels"], 2);
  ASSERT_TRUE(guest.wait_event("audio://webrtc_meta", [](const json& p) { return p.value("name", "") == "Hosting"; }));

  // What went over the service: the guest's answer and candidates carry no join id; the
  // guest closed its socket once connected, the host keeps its own.
  ASSERT_TRUE(service_->wait_until(
      [](const SignalingRecord& r) { return r.connections.size() == 2 && r.connections[1].ended; }));
  // A copy taken after the wait; `from_guest` refers into it. Connection 0 is the host and 1 the
  // guest, because the guest joined only after the host had been counted.
  const SignalingRecord seen = service_->record();
  const SignalingConnection& from_guest = seen.connections[1];
  ASSERT_FALSE(from_guest.received.empty());
  const json answer = json::parse(from_guest.received[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // The parsed object sorts its keys, so this shows which keys there are but says nothing of their
  // order on the wire.
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "sdp", "type"}));  // sorted by the reader
  // The raw text is needed for the order: it must begin with "type", then "peerId".
  EXPECT_EQ(from_guest.received[0].find(R"({"type":"answer","peerId":")"), 0u);
  for (const std::string& text : from_guest.received) EXPECT_EQ(text.find("joinId"), std::string::npos) << text;
  EXPECT_FALSE(seen.connections[0].ended);
  const json offer = json::parse(seen.connections[0].received.at(0));
  EXPECT_EQ(offer["type"], "offer");
  EXPECT_EQ(offer["joinId"], "join-1");
  // Each message carries its sender's id: the offer the host's, the answer the guest's. These two
  // values are what the states, statistics and commands below are checked against.
  const std::string connection_id = offer["peerId"];
  const std::string guest_id = answer["peerId"];
  EXPECT_EQ(connection_id.size(), 24u);
  EXPECT_EQ(guest_id.size(), 24u);

  // Each side names its peer: the host by the guest's id, the guest by the host's connection id.
  const json host_state = state(host, "h");
  EXPECT_EQ(host_state["phase"], "hosting");
  EXPECT_EQ(host_state["roomCode"], code);
  ASSERT_EQ(host_state["peers"].size(), 1u);
  // The guest announced 2 channels, which the state lists as the indices 0 and 1.
  EXPECT_EQ(host_state["peers"][0],
            (json{{"peerId", guest_id}, {"muted", false}, {"name", "Guest"}, {"channels", {0, 1}}}));
  const json guest_state = state(guest, "g");
  EXPECT_EQ(guest_state["phase"], "joining");
  EXPECT_EQ(guest_state["peers"][0]["peerId"], connection_id);
  EXPECT_EQ(guest_state["peers"][0]["name"], "Hosting");

  // Pings every 2 s give both sides a round trip; statistics are keyed by peer id.
  std::optional<json> pings;
  ASSERT_TRUE(wait_until(
      [&] {
        pings = ok(host.call("webrtc_peer_pings", {{"nodeId", "h"}}));
        // A round trip of 0 counts as not yet measured. contains() comes first, since operator[]
        // on this non-const object would insert a null entry for a missing id.
        return pings->contains(guest_id) && (*pings)[guest_id].get<std::uint32_t>() > 0;
      },
      30s));
  const json stats = ok(host.call("webrtc_peer_stats", {{"nodeId", "h"}}));
  ASSERT_TRUE(stats.contains(guest_id)) << stats.dump();
  EXPECT_TRUE((*stats.find(guest_id)).contains("pingMs"));
  EXPECT_TRUE(ok(guest.call("webrtc_buffer_ms", {{"nodeId", "g"}})).is_number_unsigned());
  // Asking for the pings of an unknown node gives an empty object, whereas webrtc_disconnect_peer
  // below answers with an error.
  EXPECT_EQ(ok(host.call("webrtc_peer_pings", {{"nodeId", "none"}})), json::object());

  EXPECT_EQ(ok(host.call("webrtc_set_peer_muted", {{"nodeId", "h"}, {"peerId", guest_id}, {"muted", true}})),
            json(nullptr));
  EXPECT_EQ(state(host, "h")["peers"][0]["muted"], true);

  EXPECT_EQ(error(host.call("webrtc_disconnect_peer", {{"nodeId", "none"}, {"peerId", guest_id}})),
            "invalid graph: no session for none");
  // Dropping the guest on the host's side ends the guest's peer too.
  EXPECT_EQ(ok(host.call("webrtc_disconnect_peer", {{"nodeId", "h"}, {"peerId", guest_id}})), json(nullptr));
  // The host's list is empty as soon as the command has answered, so it is read once; the guest
  // learns of it over the connection and has to be waited for.
  EXPECT_EQ(state(host, "h")["peers"], json::array());
  ASSERT_TRUE(guest.wait_event("audio://webrtc_disconnected", named("g"), 30s));
  ASSERT_TRUE(wait_until([&] { return state(guest, "g")["peers"].empty(); }, 30s));

  // The host's socket stayed up: a second join meets it, and leaving ends it with one bye.
  const std::size_t from = host.events().size();
  const std::size_t guest_from = guest.events().size();
  join_room(guest, "g", code);
  ASSERT_TRUE(guest.wait_event("audio://webrtc_connected", named("g"), 60s, guest_from)) << host.log() << guest.log();
  // Both control channels are open once each side has the other's metadata.
  ASSERT_TRUE(guest.wait_event("audio://webrtc_meta", named("g"), 30s, guest_from));
  ASSERT_TRUE(host.wait_event("audio://webrtc_meta", named("h"), 30s, from));
  ASSERT_TRUE(wait_until([&] { return state(host, "h")["peers"].size() == 1; }, 30s));
  const std::string second_guest = state(host, "h")["peers"][0]["peerId"];
  // The same engine joining again gets a new peer id, so ids kept from an earlier connection are
  // of no use for the new one.
  EXPECT_NE(second_guest, guest_id);
  EXPECT_EQ(ok(guest.call("webrtc_leave_room", {{"nodeId", "g"}})), json(nullptr));
  // The leaving side is "idle" at once, with its room code gone; the host's side is waited for
  // below.
  EXPECT_EQ(state(guest, "g"), (json{{"phase", "idle"}, {"roomCode", nullptr}, {"peers", json::array()}}));
  auto gone = host.wait_event("audio://webrtc_disconnected", named("h"), 30s, from);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["peerId"], second_guest);
  ASSERT_TRUE(wait_until([&] { return state(host, "h")["peers"].empty(); }, 30s));
  // The guest's leaving ends the peer, not the room.
  EXPECT_EQ(state(host, "h")["phase"], "hosting");
}

TEST_F(Rooms, EachSideOfARoomHearsTheOthersTone) {
  ServeProcess host(engine("host"));
  ServeProcess guest(engine("guest"));
  ASSERT_NO_FATAL_FAILURE(meet(host, guest));
  // The ids cross over: the host's state holds the guest's id, which the host needs to record the
  // guest, and the other way round.
  const std::string guest_peer = state(host, "h")["peers"].at(0)["peerId"];
  const std::string host_peer = state(guest, "g")["peers"].at(0)["peerId"];

  // The host plays 440 Hz, the guest 1000 Hz; each records its peer.
  struct Side {
    // A reference, so the engines must outlive `sides`; both are declared before it.
    ServeProcess& engine;
    std::string node, peer;
    double own_hz, other_hz;
    std::string heard;
  };
  // The rows mirror each other: what is one side's own frequency is the other's expected one, so a
  // swapped or looped-back signal can't pass.
  std::vector<Side> sides = {{host, "h", guest_peer, 440, 1000, dir_.file("host-heard.wav")},
                             {guest, "g", host_peer, 1000, 440, dir_.file("guest-heard.wav")}};
  std::vector<std::size_t> from;
  for (Side& side : sides) {
    from.push_back(side.engine.events().size());
    const auto started = side.engine.call(
        "start_pipeline",
        {{"pipelineId", "room"}, {"graph", tone_and_recording(side.node, side.peer, side.own_hz, side.heard)}});
    ASSERT_TRUE(started && started->contains("ok")) << started.value_or(json()) << side.engine.log();
  }
  // Waiting starts only after both pipelines run, because each recording needs the other side's
  // tone. 4 * 48000 is 192000 frames, four seconds at 48 kHz.
  for (std::size_t i = 0; i < sides.size(); ++i) {
    ASSERT_TRUE(sides[i].engine.wait_event(
        "audio://recorder_progress", [](const json& p) { return p.value("frames", 0) > 4 * 48000; }, 60s, from[i]))
        << sides[i].engine.log();
  }
  // Both pipelines are stopped before either recording is read back.
  for (Side& side : sides) {
    const auto stopped = side.engine.call("stop_pipeline");
    ASSERT_TRUE(stopped && stopped->contains("ok")) << stopped.value_or(json());
  }
  for (const Side& side : sides) {
    SCOPED_TRACE(side.node);
    const std::vector<float> heard = media::read_f32_wav(side.heard);
    ASSERT_GT(heard.size(), 48000u);
    const double other = collaborator::measure_tone(heard, 1, 0, 48000, side.other_hz).amplitude;
    const double own = collaborator::measure_tone(heard, 1, 0, 48000, side.own_hz).amplitude;
    std::printf("%s hears %.0f Hz at %+.2f dB, its own %.0f Hz at %+.1f dB\n", side.node.c_str(), side.other_hz,
                20 * std::log10(std::max(other, 1e-9) / TONE_AMPLITUDE), side.own_hz,
                20 * std::log10(std::max(own, 1e-9) / TONE_AMPLITUDE));
    // 0.5 dB allows a factor of about 1.06 up or 0.94 down from TONE_AMPLITUDE. The floor of 1e-9
    // keeps log10 away from zero when nothing was heard.
    EXPECT_NEAR(20 * std::log10(std::max(other, 1e-9) / TONE_AMPLITUDE), 0.0, 0.5) << other;
    // -40 dB is a hundredth of TONE_AMPLITUDE: the tone a side plays must stay below that in what
    // it records.
    EXPECT_LT(20 * std::log10(std::max(own, 1e-9) / TONE_AMPLITUDE), -40.0) << "its own tone came back";
  }
}

// A second guest joins the room while the first one hears the host's tone: every 2.5 ms window
// of what the first one recorded, through the join, carries the tone.
TEST_F(Rooms, ASecondGuestJoiningLeavesTheFirstOnesAudioWithoutAGap) {
  ServeProcess host(engine("host"));
  ServeProcess guest(engine("guest"));
  ServeProcess second(engine("second"));
  const std::string code = create_room(host, "h");
  ASSERT_TRUE(service_->wait_until([](const SignalingRecord& r) { return r.hosts_connected == 1; }));
  join_room(guest, "g", code);
  ASSERT_TRUE(host.wait_event("audio://webrtc_connected", nullptr, 60s)) << host.log() << guest.log();
  ASSERT_TRUE(guest.wait_event("audio://webrtc_connected", nullptr, 60s)) << guest.log();
  const std::string host_peer = state(guest, "g")["peers"].at(0)["peerId"];

  const std::string tone = dir_.file("long-tone.wav");
  media::write_f32_wav(tone, 48000, 1, collaborator::tone(1, 30));
  json sender = collaborator::node("opus", 1, "h");
  sender["data"]["opusBitrate"] = 64000;
  const json play = {{"nodes", {collaborator::file_player(tone, "tone"), sender}},
                     {"edges", {collaborator::edge("tone", "h")}}};
  const std::string heard = dir_.file("first-heard.wav");
  json heard_edge = collaborator::edge("g", "rec");
  heard_edge["sourceHandle"] = "peer:" + host_peer + ":0";
  heard_edge["targetHandle"] = "ch1";
  const json record = {{"nodes", {collaborator::node("opus", 1, "g"), collaborator::recorder(heard, 1)}},
                       {"edges", {heard_edge}}};
  const std::size_t from = guest.events().size();
  // Waits until the recording is longer than `seconds`: for 3, past 144000 frames. The search
  // begins at the same `from` each time, so progress that has already been reported counts.
  auto recorded = [&](double seconds) {
    return guest.wait_event(
        "audio://recorder_progress", [&](const json& p) { return p.value("frames", 0.0) > seconds * 48000; }, 60s,
        from);
  };
  // The recorder starts before the host's player, so the recording is already running when the
  // tone sets in.
  ASSERT_TRUE(ok(guest.call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record}})).is_null());
  ASSERT_TRUE(ok(host.call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}})).is_null());
  ASSERT_TRUE(recorded(3));

  const std::size_t host_from = host.events().size();
  // Starting at the current end of the events gives the next progress report, whose frame count
  // marks where in the recording the join begins. `connected_at` marks its end in the same way.
  const auto joined_at = guest.wait_event("audio://recorder_progress", nullptr, 30s, guest.events().size());
  ASSERT_TRUE(joined_at);
  join_room(second, "g", code);
  ASSERT_TRUE(second.wait_event("audio://webrtc_connected", nullptr, 60s)) << second.log();
  ASSERT_TRUE(host.wait_event("audio://webrtc_connected", nullptr, 60s, host_from)) << host.log();
  // The host's own list is the proof that both guests are in the room at the same time.
  ASSERT_TRUE(wait_until([&] { return state(host, "h")["peers"].size() == 2; }, 30s));
  const auto connected_at = guest.wait_event("audio://recorder_progress", nullptr, 30s, guest.events().size());
  ASSERT_TRUE(connected_at);
  // Three more seconds after the join: if it was complete at 240000 frames, which is 5 s, this
  // waits until the recording passes 8 s.
  ASSERT_TRUE(recorded(connected_at->value("frames", 0.0) / 48000 + 3));
  // The guest, which records, is stopped first, so the end of the host's tone doesn't fall into
  // the recording as a gap.
  for (ServeProcess* side : {&guest, &host}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());

  const std::vector<float> x = media::read_f32_wav(heard);
  const auto w = collaborator::tone_windows(x, 1, 0);
  std::printf("first guest while a second joins (%.2f to %.2f s): %.2f s of tone, longest gap %.1f ms (to %.3f s)\n",
              joined_at->value("frames", 0.0) / 48000, connected_at->value("frames", 0.0) / 48000, w.seconds,
              w.longest_gap_ms, w.longest_gap_at);
  // The recording holds at least 3 s before the join and 3 s after it. The bound makes sure that
  // the gap below is measured over a real stretch of tone and not over an almost empty file.
  EXPECT_GT(w.seconds, 5.0);
  // The limit is twelve windows of 2.5 ms.
  EXPECT_LE(w.longest_gap_ms, 30.0);
}

TEST_F(Rooms, AHostReconnectsAfterDropsAndBacksOffWhileTheServiceIsAway) {
  // A service that drops every host at once: a reconnect about every second, no growing pause.
  service_->drop_hosts_after(0);
  {
    // The inner scope ends this host before the second half starts another with a log of its own.
    ServeProcess host(engine("host"));
    (void)create_room(host, "h");
    // The first connection counts as well, so 3 means at least two reconnects.
    ASSERT_TRUE(service_->wait_until([](const SignalingRecord& r) { return r.hosts_connected >= 3; }, 30s));
    const std::string log = host.log();
    EXPECT_NE(log.find("signaling reconnect"), std::string::npos) << log;
    // "retrying" belongs to connects that fail, as the second half shows; a connection that was
    // made and then dropped must not take that path.
    EXPECT_EQ(log.find("retrying"), std::string::npos) << log;
  }
  // Nothing listens at the address: each failed attempt pauses longer, 1, 2 and 4 seconds.
  std::string gone_base;
  {
    ASSERT_TRUE(ns_->enter('a'));
    // Started only to get an address in side a that was really in use. It is destroyed at the end
    // of the block, while its base lives on in `gone_base`.
    FakeSignaling gone(ca_.issue_localhost());
    ns_->leave();
    gone_base = gone.base();
  }
  ServeProcess host(engine("host2", gone_base));
  (void)create_room(host, "h");
  std::string log;
  ASSERT_TRUE(wait_until(
      [&] {
        // Kept outside the lambda so that the failure message can print the last log that was
        // read.
        log = host.log();
        return log.find("delay_ms=4000") != std::string::npos;
      },
      30s))
      << log;
  const auto first = log.find("signaling host connect failed; retrying");
  ASSERT_NE(first, std::string::npos);
  const auto one = log.find("delay_ms=1000");
  const auto two = log.find("delay_ms=2000");
  // find() gives npos, the largest value, for a missing text, so the two comparisons also prove
  // that the 1000 and 2000 lines are there; the wait above has already found 4000.
  EXPECT_LT(one, two);
  EXPECT_LT(two, log.find("delay_ms=4000"));
  EXPECT_EQ(log.find("ws/"), std::string::npos) << "the address stays out of the log";
}

}  // namespace
}  // namespace tavrin::testing
