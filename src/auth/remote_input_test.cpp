/*
 * Checks the timestamp parser, the validators for relay lists and admission tickets, and the
 * manager calls that fetch such replies. The validator tests pass in hand-made values with a fixed
 * NOW and compare exact results or error texts, without a server. The manager tests script replies
 * per path: one path's replies are served in the order scripted, and the last one keeps answering.
 * A 401 makes the manager fetch a new token from REFRESH and send once more, so index 1 of a
 * path's requests is the repeat. Scripts are cleared between two scenarios of one test so that
 * leftover replies cannot answer the second.
 */
#include "auth/auth_manager.h"
#include "auth/service_records.h"
#include "tests/support/auth_fixture.h"

namespace tavrin::auth {
namespace {

using audio::webrtc::IceServerConfig;
using test_support::NOW;
using test_support::REFRESH;
using testing::FakeReply;

// 2027-01-15T08:00:00Z; NOW of the fixture is 2027-01-15T08:00:00Z as well.
constexpr const char* AT_NOW = "2027-01-15T08:00:00Z";
// The first host is the STUN one and the second the TURN one; the URLs below must name these hosts
// to be approved.
const RelayHosts HOSTS{"stun.example", "turn.example"};
const std::string UDP = "turn:turn.example:3478?transport=udp";
const std::string TCP = "turn:turn.example:80?transport=tcp";
const std::string TLS = "turns:turn.example:443?transport=tcp";
const std::string STUN = "stun:stun.example:3478";

TEST(Rfc3339, ParsesOffsetsAndFractionsAndRefusesTheRest) {
  EXPECT_EQ(parse_rfc3339_ms(AT_NOW), NOW);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0u);
  // Digits past the millisecond are cut off, not rounded: 1.9999 s gives 1999, not 2000.
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:01.9999Z"), 1999u);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T01:00:00+01:00"), 0u);
  // The local date lies before 1970, but adding the hour of the -01:00 offset gives exactly the
  // epoch, so the range check has to come after the offset. The lower-case t is accepted too.
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31t23:00:00-01:00"), 0u);
  EXPECT_EQ(parse_rfc3339_ms("2024-02-29T00:00:00z"), 1709164800000u);
  // Refused are, among others, a time without a zone, 29 February in a common year, hour 24, an
  // instant before the epoch (the result is unsigned), a point without digits, an offset without
  // its colon, and a blank at either end.
  for (const char* bad : {"", "2027-01-15", "2027-01-15T08:00:00", "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z",
                          "2027-01-15T24:00:00Z", "1969-12-31T23:59:59Z", "2027-01-15T08:00:00.Z",
                          "2027-01-15T08:00:00+0100", "2027-01-15T08:00:00Z ", " 2027-01-15T08:00:00Z"})
    EXPECT_FALSE(parse_rfc3339_ms(bad)) << bad;
}

// A list that passes every check: a STUN entry, which needs no credentials, and one TURN entry
// that covers UDP, TCP and TLS.
std::vector<IceServerConfig> full_relay() {
  return {IceServerConfig{{STUN}, std::nullopt, std::nullopt}, IceServerConfig{{UDP, TCP, TLS}, "u", "c"}};
}

// Writes NOW + ms as a timestamp on the fixed date, so ms must stay below 16 hours or the hour
// would pass 23. For example 7'200'000 gives 10:00:00.000 and 5001 gives 08:00:05.001.
std::string iso_after(std::uint64_t ms) {
  const std::uint64_t t = NOW + ms;
  const std::uint64_t s = t / 1000 - NOW / 1000;  // seconds after 08:00:00
  return fmt::format("2027-01-15T{:02}:{:02}:{:02}.{:03}Z", 8 + s / 3600, s / 60 % 60, s % 60, t % 1000);
}

TEST(RemoteInputIce, RefreshFallsAQuarterBeforeExpiryWithinOneSecondAndFiveMinutes) {
  struct Case {
    std::uint64_t lifetime, margin;
  };
  // The margin is a quarter of the lifetime, held between 1000 and 300'000 ms. A lifetime of 2'000
  // has a quarter of 500, raised to 1000; 10'000 gives 2500 unchanged; 7'200'000 gives 1'800'000,
  // cut to 300'000. With a lifetime of 1 the refresh time is NOW - 999, already past, and the
  // bundle is still accepted.
  for (const auto& c : {Case{1, 1000}, Case{2'000, 1000}, Case{10'000, 2500}, Case{7'200'000, 300'000}}) {
    auto bundle = validate_remote_input_ice({full_relay(), iso_after(c.lifetime)}, NOW, HOSTS);
    ASSERT_TRUE(bundle) << bundle.error().display();
    EXPECT_EQ(bundle->expiry_ms, NOW + c.lifetime);
    EXPECT_EQ(bundle->refresh_ms, NOW + c.lifetime - c.margin) << c.lifetime;
    // The servers come back unchanged and in the same order, the STUN entry included.
    EXPECT_EQ(bundle->servers, full_relay());
  }
}

TEST(RemoteInputIce, RefusesEveryUnsafeOrIncompleteRelayList) {
  struct Case {
    std::vector<IceServerConfig> servers;
    std::string expires;
    const char* reason;
  };
  const std::string later = iso_after(60'000);
  // Each case departs from an acceptable reply in the point its reason names. An expiry equal to
  // NOW already counts as expired. The duplicate case spreads UDP over two entries that together
  // cover all three transports, so only the repeated URL can be refused. Approval compares the
  // scheme case-sensitively and wants the transport parameter, and a credential may not be
  // missing, empty or start with a blank.
  const Case cases[] = {
      {full_relay(), "tomorrow", "the TURN expiry is invalid"},
      {full_relay(), AT_NOW, "the TURN credentials are expired"},
      {{}, later, "the API returned no ICE servers"},
      {{IceServerConfig{{}, "u", "c"}}, later, "an ICE server has no URLs"},
      {{IceServerConfig{{UDP, TCP}, "u", "c"}}, later,
       "Tavrin dashboard input requires TURN over UDP, TCP, and certificate-verified TLS"},
      {{IceServerConfig{{UDP, TCP}, "u", "c"}, IceServerConfig{{UDP, TLS}, "u", "c"}}, later,
       "an ICE server URL is duplicated"},
      {{IceServerConfig{{UDP + " ", TCP, TLS}, "u", "c"}}, later, "an ICE server URL contains surrounding whitespace"},
      {{IceServerConfig{{"TURN:turn.example:3478?transport=udp", TCP, TLS}, "u", "c"}}, later,
       "an ICE server URL is not approved"},
      {{IceServerConfig{{"turn:turn.example:3478", TCP, TLS}, "u", "c"}}, later, "an ICE server URL is not approved"},
      {{IceServerConfig{{UDP, TCP, TLS}, "u", std::nullopt}}, later,
       "a TURN server has a missing or invalid username or credential"},
      {{IceServerConfig{{UDP, TCP, TLS}, "u", ""}}, later, "a TURN server has a missing or invalid username or credential"},
      {{IceServerConfig{{UDP, TCP, TLS}, "u", " x"}}, later,
       "a TURN server has a missing or invalid username or credential"},
  };
  for (const auto& c : cases) {
    auto got = validate_remote_input_ice({c.servers, c.expires}, NOW, HOSTS);
    ASSERT_FALSE(got) << c.reason;
    EXPECT_EQ(got.error().display(),
              std::string("audio stream error: Dovaro dashboard input requires TURN configuration: ") + c.reason);
  }
}

TEST(RemoteInputAdmission, ChecksFormAudienceAndExpiry) {
  const std::string four_k = std::string(4094 - 2, 'a');
  struct Case {
    std::string ticket, aud, expires;
    const char* reason;  // null: accepted
  };
  // The long tickets mark the size limit: 1364 + 1365 + 1365 characters and two dots make 4096,
  // which passes, and one more makes 4097, which fails. A ticket has exactly three non-empty
  // parts, in which '=' and '+' are refused. The expiry must lie more than 5000 ms ahead: 5001
  // passes, 5000 does not.
  const Case cases[] = {
      {"aa.bb.cc", "prod", iso_after(5001), nullptr},
      {std::string(1364, 'a') + "." + std::string(1365, 'b') + "." + std::string(1365, 'c'), "uat", iso_after(6000),
       nullptr},
      {std::string(1365, 'a') + "." + std::string(1365, 'b') + "." + std::string(1365, 'c'), "uat", iso_after(6000),
       "the API returned an invalid compact ticket"},
      {"aa.b=.cc", "prod", iso_after(6000), "the API returned an invalid compact ticket"},
      {"aa.b+.cc", "prod", iso_after(6000), "the API returned an invalid compact ticket"},
      {"aa.bb.cc.dd", "prod", iso_after(6000), "the API returned an invalid compact ticket"},
      {"aa.bb.cc.", "prod", iso_after(6000), "the API returned an invalid compact ticket"},
      {"aa..cc", "prod", iso_after(6000), "the API returned an invalid compact ticket"},
      {"aa.bb.cc", "Prod", iso_after(6000), "the API returned an invalid audience"},
      {"aa.bb.cc", "staging", "soon", "the ticket expiry is invalid"},
      {"aa.bb.cc", "staging", iso_after(5000), "the publisher admission ticket is expired or too close to expiry"},
  };
  for (const auto& c : cases) {
    auto got = validate_remote_input_signaling_ticket({c.ticket, c.expires, c.aud}, NOW);
    EXPECT_EQ(got.has_value(), c.reason == nullptr) << c.ticket.substr(0, 20) << " " << c.aud << " " << c.expires;
    if (got) {
      EXPECT_EQ(*got, (RemoteInputSignalingAdmission{c.ticket, c.aud, *parse_rfc3339_ms(c.expires)}));
    } else if (c.reason) {
      // Reached only with a reason set, because appending a null pointer to a string is undefined;
      // an accepted case that fails is reported by the has_value check above.
      EXPECT_EQ(got.error().display(),
                std::string("audio stream error: Dovaro dashboard input signaling admission failed: ") + c.reason);
    }
  }
  // With the clock at the largest value, now + 5000 would wrap round to 4999 and make this ticket
  // look valid for ages. The check must refuse it instead.
  EXPECT_FALSE(validate_remote_input_signaling_ticket({"aa.bb.cc", "9999-12-31T23:59:59Z", "prod"},
                                                      std::numeric_limits<std::uint64_t>::max()));
}

class RemoteInputCallTest : public test_support::AuthFixture {};

TEST_F(RemoteInputCallTest, AvailabilityAfterOne401AndItsFailures) {
  constexpr const char* PATH = "/api/desktop/tavrin/remote-input/status";
  auto m = signed_in();
  server_.script("POST", PATH, FakeReply::json(401, "{}"));
  server_.script("POST", PATH, FakeReply::json(200, R"({"enabled":false})"));
  // The order of scripting across paths does not matter, as each path has its own replies; the
  // refresh happens between the two status requests.
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto got = run(m->remote_input_rollout_enabled());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(*got);
  const auto sent = server_.requests_to(PATH);
  ASSERT_EQ(sent.size(), 2u);
  // The request has no body; the organization travels in a header alone.
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].header("x-active-organization-id"), "o1");
  server_.clear_scripts();
  // Valid JSON without the "enabled" field must be an error and not count as false. Only the start
  // of the text is compared, since the rest comes from the record reader.
  server_.script("POST", PATH, FakeReply::json(200, "{}"));
  EXPECT_TRUE(run(m->remote_input_rollout_enabled()).error().display().starts_with(
      "audio stream error: Invalid dashboard input availability response: "));
}

TEST_F(RemoteInputCallTest, IceConfigSendsTheWorkspaceAndChecksTheReply) {
  constexpr const char* PATH = "/api/desktop/tavrin/remote-input/ice";
  auto m = signed_in();
  // The manager checks replies against the default hosts, so the reply is built from them and not
  // from HOSTS.
  const auto hosts = default_relay_hosts();
  const nlohmann::json reply = {
      {"iceServers",
       {{{"urls",
          {"turn:" + hosts.turn_host + ":3478?transport=udp", "turn:" + hosts.turn_host + ":80?transport=tcp",
           "turns:" + hosts.turn_host + ":443?transport=tcp"}},
         {"username", "u"},
         {"credential", "c"}}}},
      {"expiresAt", iso_after(3'600'000)}};
  server_.script("POST", PATH, FakeReply::json(401, "{}"));
  server_.script("POST", PATH, FakeReply::json(200, reply.dump()));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto got = run(m->remote_input_ice_config());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->expiry_ms, NOW + 3'600'000);
  // A quarter of the hour would be 900'000 ms, so the upper limit of 300'000 applies.
  EXPECT_EQ(got->refresh_ms, NOW + 3'600'000 - 300'000);
  EXPECT_EQ(server_.requests_to(PATH)[1].body, R"({"organizationId":"o1","teamId":"B"})");
  server_.clear_scripts();
  // The 403 has an empty body, so the error is the call's own text followed by the status.
  server_.script("POST", PATH, FakeReply::json(403, ""));
  EXPECT_EQ(run(m->remote_input_ice_config()).error().display(),
            "audio stream error: Dovaro dashboard input requires TURN configuration: "
            "Could not load TURN credentials for dashboard input. (403 Forbidden)");
}

TEST_F(RemoteInputCallTest, AdmissionChecksTheRoomIdBeforeAnyRequest) {
  constexpr const char* PATH = "/api/desktop/tavrin/remote-input/signaling-ticket";
  auto m = signed_in();
  // Lower-case letters, five characters and seven characters are refused; ABC123 and 000000 below
  // are accepted.
  for (const char* bad : {"abc123", "ABC12", "ABC1234"}) {
    EXPECT_EQ(run(m->remote_input_signaling_ticket(bad)).error().display(),
              "audio stream error: Dovaro dashboard input signaling admission failed: the room ID is invalid");
  }
  EXPECT_TRUE(server_.requests_to(PATH).empty());
  server_.script("POST", PATH, FakeReply::json(401, "{}"));
  server_.script("POST", PATH,
                 FakeReply::json(200, nlohmann::json{{"ticket", "aa.bb.cc"}, {"expiresAt", iso_after(60'000)},
                                                     {"aud", "prod"}}
                                          .dump()));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto got = run(m->remote_input_signaling_ticket("ABC123"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->audience, "prod");
  EXPECT_EQ(server_.requests_to(PATH)[1].body, R"({"roomId":"ABC123"})");
  server_.clear_scripts();
  // This single 401 answers both the first request and the repeat. The refresh between them has to
  // succeed, otherwise its failure would be reported in place of the second 401.
  server_.script("POST", PATH, FakeReply::json(401, "{}"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a3","expiresIn":3600})"));
  EXPECT_EQ(run(m->remote_input_signaling_ticket("000000")).error().display(),
            "audio stream error: Could not authorize dashboard input signaling. (401 Unauthorized)");
}

}  // namespace
}  // namespace tavrin::auth
