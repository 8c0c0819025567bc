/*
 * Pins down the exact texts and limits of the signaling helpers: JSON written and read, socket
 * addresses, the admission header, error texts and room codes. The tests call the functions
 * directly with literal input and open no socket. Most compare whole strings, so a change in key
 * order, query layout or error wording fails here. Room codes are checked with a seeded generator
 * for their distribution, with scripted draws for the edges of the rejection test, and once with
 * the real random source.
 */
#include "audio/signaling/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace tavrin::audio::signaling {
namespace {

using net::WsEvent;

TEST(SignalingMessages, OutgoingMessagesAreCompactInKeyOrderWithoutAbsentKeys) {
  OutMsg answer;
  answer.type = "answer";
  answer.peer_id = "g1";
  answer.sdp = "v=0\r\n";
  // The input holds a real carriage return and line feed. In the raw string, \r\n are the four
  // characters of their JSON escapes.
  EXPECT_EQ(to_text(answer), R"({"type":"answer","peerId":"g1","sdp":"v=0\r\n"})");

  // The empty sdpMid and the index 0 are present values and must be written; only the username
  // fragment, given as nullopt, is left out.
  EXPECT_EQ(
      to_text(OutMsg::of_candidate({"candidate:1 1 udp 1 1.2.3.4 5 typ host", "", 0, std::nullopt}, "j1")),
      R"({"type":"candidate","joinId":"j1","candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"","sdpMLineIndex":0})");
  // Without a second argument the join id defaults to none, so no "joinId" key appears.
  EXPECT_EQ(to_text(OutMsg::of_candidate({"c", std::nullopt, std::nullopt, "uf"})),
            R"({"type":"candidate","candidate":"c","usernameFragment":"uf"})");
}

TEST(SignalingMessages, ReadingTable) {
  struct Case {
    const char* text;
    bool readable;
  };
  const std::array cases = {
      Case{R"({"type":"join","joinId":"j"})", true},
      Case{R"({"type":"candidate","candidate":"c","sdpMLineIndex":65535})", true},
      Case{R"({"type":"candidate","candidate":"c","sdpMLineIndex":70000})", false},
      Case{R"({"type":"candidate","candidate":"c","sdpMLineIndex":-1})", false},
      Case{R"({"type":"candidate","candidate":"c","sdpMLineIndex":1.5})", false},
      Case{R"({"type":"candidate","candidate":"c","sdpMLineIndex":1.0})", false},
      Case{R"({"type":"offer","peerId":null,"extra":[1,2]})", true},
      Case{R"({"joinId":"j"})", false},
      Case{R"({"type":null})", false},
      Case{R"({"type":"join"} x)", false},
      Case{" {\"type\":\"join\"} \n", true},
      Case{R"({"type":"join","joinId":"a","joinId":"b"})", false},
      Case{R"({"type":"join","joinId":5})", false},
      Case{R"({"type":7})", false},
      Case{R"(["type","join"])", false},
      Case{"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.text).has_value(), c.readable) << c.text;

  const auto offer = parse_text(R"({"type":"offer","peerId":null,"extra":[1,2],"sdp":"s"})");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, "offer");
  EXPECT_FALSE(offer->peer_id);
  EXPECT_EQ(offer->sdp, "s");
  // An index of 0 must come back as a present value, not as an absent one.
  EXPECT_EQ(parse_text(R"({"type":"candidate","candidate":"c","sdpMLineIndex":0})")->sdp_mline_index, 0);
}

TEST(SignalingMessages, EveryFrameKindIsReadAsText) {
  const std::string json = R"({"type":"error","reason":"password"})";
  for (const auto kind : {WsEvent::Kind::Text, WsEvent::Kind::Binary, WsEvent::Kind::Pong, WsEvent::Kind::Closed}) {
    // The last field is the close code. parse_msg looks only at kind and data, so the same value
    // can serve all four kinds.
    const auto msg = parse_msg(WsEvent{kind, json, 1000});
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->reason, "password");
  }
  // The byte 0xFF occurs nowhere in valid UTF-8, so this payload is refused although its JSON
  // structure is complete.
  EXPECT_FALSE(parse_msg(WsEvent{WsEvent::Kind::Binary, std::string("{\"type\":\"\xff\"}"), 0}));
  // A close without a reason is not a message.
  EXPECT_FALSE(parse_msg(WsEvent{WsEvent::Kind::Closed, "", 1005}));
}

TEST(SignalingMessages, CandidateRecordNeedsTheCandidate) {
  InMsg msg;
  msg.type = "candidate";
  msg.sdp_mid = "0";
  // The sdpMid alone is not enough: candidate_init decides on the candidate text and copies the
  // other three members as they are, present or not.
  EXPECT_FALSE(candidate_init(msg));
  msg.candidate = "candidate:x";
  msg.sdp_mline_index = 0;
  EXPECT_EQ(candidate_init(msg), (CandidateInit{"candidate:x", "0", 0, std::nullopt}));
}

TEST(SignalingAddresses, FormsAndRefusedCharacters) {
  EXPECT_EQ(host_address("wss://s", "AB12CD", "ff00", std::nullopt).value(),
            "wss://s/ws/AB12CD?role=host&passwordHash=ff00");
  // An empty password hash is valid and keeps its parameter in the query; the audience adds both
  // profile and aud.
  EXPECT_EQ(host_address("wss://s", "AB12CD", "", "prod").value(),
            "wss://s/ws/AB12CD?role=host&passwordHash=&profile=dashboard-input&aud=prod");
  // Lower case passes because the check is on URL characters, not on ROOM_ALPHABET, and the code
  // is inserted without changing its case.
  EXPECT_EQ(guest_address("wss://s", "ab12cd", "ff").value(), "wss://s/ws/ab12cd?role=guest&passwordHash=ff");
  // A typed code may not rewrite the query, or the path.
  for (const char* code : {"AB CD", "X&role=host", "A/B", "A?B", "A#B", "A%20B", ""}) {
    EXPECT_EQ(guest_address("wss://s", code, "ff").error().display(),
              "audio stream error: signaling: invalid room code")
        << code;
  }
  EXPECT_EQ(guest_address("wss://s", "ABCDEF", "f f").error().display(),
            "audio stream error: signaling: invalid password hash");
  // text() gives the bare message, while display() above puts "audio stream error: " before it.
  EXPECT_EQ(host_address("wss://s", "ABCDEF", "", "a&b").error().text(), "signaling: invalid admission audience");

  EXPECT_TRUE(acceptable_base("wss://signal.example"));
  EXPECT_TRUE(acceptable_base("ws://127.0.0.1:9000"));
  EXPECT_TRUE(acceptable_base("ws://localhost:9000"));
  EXPECT_FALSE(acceptable_base("ws://signal.example"));
  EXPECT_FALSE(acceptable_base("wss://signal.example/"));
  EXPECT_FALSE(acceptable_base("https://signal.example"));
}

TEST(SignalingAddresses, HostRequestAdmission) {
  constexpr std::uint64_t NOW = 1'700'000'000'000;
  const std::string address = "wss://s/ws/ABCDEF?role=host&passwordHash=";
  const auto plain = host_request(address, std::nullopt, NOW);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->headers.empty());

  // Expiry exactly 5000 ms ahead is still too close, because the comparison is "less than or
  // equal"; the 5001 set below is the first value that passes.
  auth::RemoteInputSignalingAdmission admission{"tk.1", "prod", NOW + 5000};
  EXPECT_EQ(host_request(address, admission, NOW).error().text(),
            "signaling: publisher admission ticket is too close to expiry");
  admission.expiry = NOW + 5001;
  const auto admitted = host_request(address, admission, NOW);
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->headers.size(), 1u);
  EXPECT_EQ(admitted->headers[0].name, "Authorization");
  EXPECT_EQ(admitted->headers[0].value, "Bearer tk.1");
  EXPECT_TRUE(admitted->headers[0].sensitive);
  // The ticket may appear only in the header, so the address must come through without it.
  EXPECT_EQ(admitted->address.find("tk.1"), std::string::npos);
  // The addition saturates: a clock at the end of time refuses any ticket.
  EXPECT_FALSE(host_request(address, admission, std::numeric_limits<std::uint64_t>::max() - 1));

  admission.ticket = "a\nb";
  EXPECT_EQ(host_request(address, admission, NOW).error().text(), "signaling: failed to parse header value");
  // Tab is the one control character below 0x20 that a header value may hold.
  admission.ticket = "a\tb";
  EXPECT_TRUE(host_request(address, admission, NOW));
  // The space makes the address itself unparsable, which fails even without an admission. Only the
  // prefix is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(host_request("wss://exa mple/ws/A", std::nullopt, NOW).error().text().starts_with("signaling: "));
}

TEST(SignalingErrors, SocketErrorsLeaveTheAddressOut) {
  // The port colon in "localhost:1" is not followed by a space, so the cut falls after the whole
  // address.
  const net::WsError error{net::WsError::Kind::Connect, "WebSocket wss://localhost:1/ws/ABCDEF: Connection refused"};
  EXPECT_EQ(socket_error(error).display(), "audio stream error: signaling: Connection refused");
}

TEST(RoomCode, SixCharactersOfTheAlphabetUniformOverAMillionDraws) {
  // The fixed seed makes the run repeatable, so the statistical bounds below cannot fail by chance
  // from one run to the next.
  std::mt19937 generator(12345);
  std::uint64_t draws = 0;
  const auto draw = [&] {
    ++draws;
    return static_cast<std::uint32_t>(generator());
  };
  std::array<std::uint64_t, 36> counts{};
  // Integer division gives 166,666 codes, or 999,996 characters, so each of the 36 counts is
  // expected near 27,778.
  constexpr int CODES = 1'000'000 / 6;
  for (int i = 0; i < CODES; ++i) {
    const std::string code = random_room_code(draw).value();
    ASSERT_EQ(code.size(), 6u);
    for (const char c : code) {
      const auto at = ROOM_ALPHABET.find(c);
      ASSERT_NE(at, std::string_view::npos) << code;
      ++counts[at];
    }
  }
  const double expected = CODES * 6.0 / 36.0;
  double chi2 = 0;
  for (const auto n : counts)
    chi2 += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
  // 35 degrees of freedom: 66.6 is the 0.1 % point.
  EXPECT_LT(chi2, 66.6);
  // 9 of 16 draws are kept.
  EXPECT_NEAR(static_cast<double>(CODES * 6) / static_cast<double>(draws), 9.0 / 16.0, 0.005);

  // A value whose product has low bits above the bound is drawn again; the last index is reachable.
  const std::array<std::uint32_t, 7> scripted = {0x471C71C7u, 0x471C71C8u, 0, 0, 0, 0, 0xF8E38E39u};
  std::size_t at = 0;
  EXPECT_EQ(random_room_code([&] { return scripted[at++]; }), "KAAAA9");
  // Seven draws for six characters shows that exactly one was rejected.
  EXPECT_EQ(at, 7u);
  const std::string os = random_room_code().value();
  EXPECT_EQ(os.size(), 6u);
  EXPECT_EQ(os.find_first_not_of(ROOM_ALPHABET), std::string::npos);

  // A source that gives out is an error, not an exception.
  int given = 2;
  // The two zero draws are accepted as "AA" before the source gives out; the partial code is
  // dropped and only the error returned.
  const auto failed = random_room_code([&]() -> std::optional<std::uint32_t> {
    if (given == 0) return std::nullopt;
    --given;
    return 0u;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "audio stream error: room code: no random bytes");
}

}  // namespace
}  // namespace tavrin::audio::signaling
