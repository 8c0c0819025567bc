/*
 * Checks the readers on literal JSON first, then the two calls against a scripted fake server. A
 * call test scripts replies by method and path, runs the coroutine to its end, and compares both
 * the result and the requests the server recorded. Scripts are cleared between phases so that
 * replies left from one do not answer the next. The ticket tests start from one valid ticket and
 * change a field at a time, which ties each failure to its cause.
 */
#include "auth/auth_manager.h"
#include "auth/service_records.h"
#include "tests/support/auth_fixture.h"

#include <nlohmann/json.hpp>

namespace tavrin::auth {
namespace {

using test_support::EVENTS;
using test_support::REFRESH;
using testing::FakeReply;

constexpr const char* TICKET = "/api/desktop/tavrin/tts-ticket";

// `text` must be valid JSON, as parse throws otherwise. A rejected list records a failure that
// shows the text and gives an empty vector.
std::vector<TtsEventOption> events_of(const char* text) {
  auto got = parse_tts_events(nlohmann::json::parse(text));
  EXPECT_TRUE(got) << text;
  return got ? *got : std::vector<TtsEventOption>{};
}

TEST(TtsEvents, BothShapesGiveTheSameListAndOtherShapesFail) {
  EXPECT_EQ(events_of(R"([{"id":"e1"}])"), events_of(R"({"events":[{"id":"e1"}]})"));
  // All four are valid JSON, so the refusal comes from the shape: no `events` key, a null under
  // it, a number, a string.
  for (const char* bad : {"{}", R"({"events":null})", "7", R"("x")"}) {
    auto got = parse_tts_events(nlohmann::json::parse(bad));
    ASSERT_FALSE(got) << bad;
    // The prefix "audio stream error: " is added by display(); the reader supplies only the
    // sentence after it.
    EXPECT_EQ(got.error().display(), "audio stream error: Invalid TTS event list.");
  }
  EXPECT_TRUE(events_of("[]").empty());
}

TEST(TtsEvents, IdsAndNames) {
  // Three of six entries survive. The numeric id hides the usable eventId beside it, the blank id
  // trims to nothing, and the bare string has no keys.
  const auto e = events_of(R"([{"id":7,"eventId":"skipped"},{"eventId":"  e2 "},{"id":"e3","name":"   "},
                                {"id":"e4","title":"Fourth"},{"id":"   "},"text"])");
  // Sorted by name in byte order: upper case first.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "Fourth");
  EXPECT_EQ(e[1].id, "e2");
  // Without a name the trimmed id is used, "e2" and not "  e2 ". The blank name of e3 below falls
  // back the same way.
  EXPECT_EQ(e[1].name, "e2");
  EXPECT_EQ(e[2].id, "e3");
  EXPECT_EQ(e[2].name, "e3");
}

TEST(TtsEvents, LanguagesAreNormalisedDeduplicatedAndSortedByLabelInByteOrder) {
  // "EN_us" and "en-US" become one entry, the 5 is skipped, and "x" is refused by the normaliser,
  // which leaves two of five.
  const auto e = events_of(
      R"([{"id":"e","languages":["EN_us","en-US",{"code":"fr","label":"French"},5,{"value":"x"}]}])");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].languages, (std::vector<TtsLanguageOption>{{"fr", "French"}, {"en-us", "en-us"}}));
  // "en-us" does not count as "en", so the default is the first by label, "French".
  EXPECT_EQ(e[0].default_language, "fr");
  // A list made up of unusable entries still leaves the event in place, with no languages and no
  // default.
  const auto none = events_of(R"([{"id":"e","supportedLanguages":[1,null]}])");
  EXPECT_TRUE(none[0].languages.empty());
  EXPECT_EQ(none[0].default_language, std::nullopt);
}

TEST(TtsEvents, DefaultLanguageRules) {
  struct Case {
    const char* event;
    const char* expected;
  };
  // In turn: fr-FR is not offered and there is no "en", so "Deutsch" wins by label; "IT" matches
  // once normalised; "xx" is passed over and defaultLanguage beats "en"; with nothing named, "en"
  // beats "de", which sorts first.
  for (const auto& c : {
           Case{R"({"id":"e","audienceLanguage":"fr-FR","languages":[{"code":"de","label":"Deutsch"},{"code":"it","label":"Italiano"}]})", "de"},
           Case{R"({"id":"e","audienceLanguage":"IT","languages":["de","it"]})", "it"},
           Case{R"({"id":"e","audienceLanguage":"xx","defaultLanguage":"de","languages":["it","de","en"]})", "de"},
           Case{R"({"id":"e","languages":["it","de","en"]})", "en"},
       }) {
    // The concatenated string is a temporary that lives until the end of this statement, so its
    // c_str() is valid during the call.
    const auto e = events_of(("[" + std::string(c.event) + "]").c_str());
    EXPECT_EQ(e[0].default_language, c.expected) << c.event;
  }
}

TEST(TtsEvents, LiveReadyProviderAndOrder) {
  struct Case {
    const char* fields;
    std::optional<bool> live;
  };
  // The pair with "isLive":"yes" shows which key decides. With a status of "live" the answer is
  // true from the status; without one it is none, although `live` is true.
  for (const auto& c : {Case{R"("status":"LIVE")", true}, Case{R"("status":"ended")", false},
                        Case{R"("status":3)", std::nullopt}, Case{R"("isLive":false,"status":"live")", false},
                        Case{R"("isLive":"yes","live":true,"status":"live")", true},
                        Case{R"("isLive":"yes","live":true)", std::nullopt}, Case{R"("liveState":"Live")", true},
                        Case{R"("live":true)", true}, Case{"", std::nullopt}}) {
    // The comma is added only before a non-empty fragment; the empty case would otherwise be
    // invalid JSON.
    const std::string text = std::string(R"([{"id":"e")") + (*c.fields ? "," : "") + c.fields + "}]";
    EXPECT_EQ(events_of(text.c_str())[0].is_live, c.live) << c.fields;
  }
  // Two events share the name "Alpha", so their ids order them, a before b. "alpha" comes last by
  // byte order although its id is c.
  const auto e = events_of(R"([{"id":"b","name":"Alpha","ttsProvider":"","ready":true,"readinessMessage":"ok"},
                              {"id":"a","name":"Alpha","ready":"yes"},{"id":"c","name":"alpha"}])");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].id, "a");
  EXPECT_EQ(e[1].id, "b");
  EXPECT_EQ(e[2].id, "c");
  // An empty provider is kept as an empty string and not turned into none.
  EXPECT_EQ(e[1].provider, "");
  EXPECT_EQ(e[1].ready, true);
  // "yes" is no boolean, so readiness stays unknown instead of becoming false.
  EXPECT_EQ(e[0].ready, std::nullopt);
  EXPECT_EQ(e[1].readiness_message, "ok");
  // Compares the text, which fixes the key order as well as the explicit nulls. This event has
  // only an id and a name.
  EXPECT_EQ(tts_events_json({e[0]}).dump(),
            R"([{"id":"a","name":"Alpha","languages":[],"provider":null,"isLive":null,"ready":null,)"
            R"("readinessMessage":null,"defaultLanguage":null}])");
}

// Accepted for event "ev1" and language "en-us". Its language is spelled "EN_us", so acceptance
// also depends on normalising before comparing.
constexpr const char* GOOD_TICKET =
    R"({"wsUrl":"wss://media.example/ws","ticket":"t1","demandWsUrl":"wss://demand.example/ws","demandEventId":"de",)"
    R"("demandTicket":"dt","demandClientId":"dc","eventId":"ev1","language":"EN_us","format":{"encoding":"pcm_s16le",)"
    R"("channels":1,"sampleRate":24000}})";

// `value_json` is JSON text, so a string value carries its own quotes: R"("fr")". Passing nothing
// in it removes the key.
std::string with(const std::string& key, const std::string& value_json) {
  auto v = nlohmann::json::parse(GOOD_TICKET);
  if (value_json.empty()) v.erase(key);
  else v[key] = nlohmann::json::parse(value_json);
  return v.dump();
}

TEST(TtsTicket, ChecksInOrder) {
  constexpr const char* MISMATCH = "The TTS ticket does not match the requested mono 24 kHz stream.";
  constexpr const char* INSECURE = "The TTS ticket is missing a secure WebSocket URL or token.";
  struct Case {
    std::string ticket;
    const char* failure;  // null: accepted
  };
  // Ordered as the checks run: media address, its scheme and token, demand address, then
  // everything that shares the mismatch message. The scheme compares without regard to case, the
  // event id and the encoding with regard to it.
  const Case cases[] = {
      {GOOD_TICKET, nullptr},
      {with("wsUrl", R"("WSS://media.example/ws")"), nullptr},
      {with("wsUrl", R"("not a url")"), "The TTS ticket has an invalid WebSocket URL."},
      {with("wsUrl", R"("ws://media.example/ws")"), INSECURE},
      // Read as a browser reads an address: blanks around it, "\\" for "/", bytes it escapes.
      {with("wsUrl", R"(" wss://media.example/a b|c\\d ")"), nullptr},
      {with("wsUrl", R"("wss:media.example/ws")"), nullptr},
      {with("wsUrl", R"("wss://media.example:99999/ws")"), "The TTS ticket has an invalid WebSocket URL."},
      {with("wsUrl", R"("wss://me dia.example/ws")"), "The TTS ticket has an invalid WebSocket URL."},
      {with("wsUrl", R"("ftp://media.example/ws")"), INSECURE},
      {with("ticket", R"("   ")"), INSECURE},
      {with("demandWsUrl", R"("::")"), "The TTS ticket has an invalid demand WebSocket URL."},
      {with("demandWsUrl", R"("https://demand.example/ws")"), MISMATCH},
      {with("eventId", R"("Ev1")"), MISMATCH},
      {with("language", R"("fr")"), MISMATCH},
      {with("demandTicket", R"(" ")"), MISMATCH},
      {with("format", R"({"encoding":"PCM_S16LE","channels":1,"sampleRate":24000})"), MISMATCH},
      {with("format", R"({"encoding":"pcm_s16le","channels":2,"sampleRate":24000})"), MISMATCH},
      {with("format", R"({"encoding":"pcm_s16le","channels":1,"sampleRate":48000})"), MISMATCH},
  };
  for (const auto& c : cases) {
    auto read = read_tts_ticket(nlohmann::json::parse(c.ticket));
    // Each ticket here must be readable, so that a failure below can come only from
    // check_tts_ticket.
    ASSERT_TRUE(read) << c.ticket << ": " << read.error();
    auto checked = check_tts_ticket(*read, "ev1", "en-us");
    EXPECT_EQ(checked.has_value(), c.failure == nullptr) << c.ticket;
    // error() may be called only on a result without a value; a wrongly accepted ticket is already
    // reported by the line above.
    if (c.failure && !checked) {
      EXPECT_EQ(checked.error(), (TtsTicketFailure{c.failure, false})) << c.ticket;
    }
  }
  // A blank token decides before an unparsable demand address.
  auto both = nlohmann::json::parse(GOOD_TICKET);
  // Two faults at once: the token is tested before the demand address is parsed, so the message is
  // the one about the token.
  both["ticket"] = " ";
  both["demandWsUrl"] = "::";
  EXPECT_EQ(check_tts_ticket(*read_tts_ticket(both), "ev1", "en-us").error().message, INSECURE);
}

TEST(TtsTicket, ReadingIsStrictAndAliasesCountAsOneField) {
  // The last alias of the address and the second of the token replace the usual names, and a null
  // provider reads as none.
  auto alias = nlohmann::json::parse(GOOD_TICKET);
  alias.erase("wsUrl");
  alias.erase("ticket");
  alias["websocketUrl"] = "wss://m/ws";
  alias["token"] = "t";
  alias["provider"] = nullptr;
  const auto read = read_tts_ticket(alias);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ws_url, "wss://m/ws");
  EXPECT_EQ(read->ticket, "t");
  EXPECT_EQ(read->provider, std::nullopt);
  auto twice = nlohmann::json::parse(GOOD_TICKET);
  // `wsUrl` is still there, so the address now appears under two names and reading fails although
  // each value is fine.
  twice["url"] = "wss://other/ws";
  EXPECT_FALSE(read_tts_ticket(twice));
  // In turn: a missing field, a null text, a provider of the wrong type, a fractional form, a
  // negative number, and 4294967296, one more than 32 bits hold.
  for (const auto& bad : {with("format", ""), with("eventId", "null"), with("provider", "3"),
                          with("format", R"({"encoding":"pcm_s16le","channels":1.0,"sampleRate":24000})"),
                          with("format", R"({"encoding":"pcm_s16le","channels":-1,"sampleRate":24000})"),
                          with("format", R"({"encoding":"pcm_s16le","channels":1,"sampleRate":4294967296})")})
    EXPECT_FALSE(read_tts_ticket(nlohmann::json::parse(bad))) << bad;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ServiceCallTest : public test_support::AuthFixture {};

TEST_F(ServiceCallTest, TheEventListCarriesTheWorkspaceAndSurvivesOne401) {
  auto m = signed_in();
  // The two replies for the same path are used in order: the 401 sets off a renewal, and the
  // repeated request gets the list.
  server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
  server_.script("GET", EVENTS, FakeReply::json(200, R"({"events":[{"id":"e1","name":"One"}]})"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto got = run(m->list_tts_events());
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "One");
  const auto sent = server_.requests_to(EVENTS);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].query, "organizationId=o1&teamId=B");
  // The repeated request must carry the renewed token a2, not the one that was refused.
  EXPECT_EQ(sent[1].header("authorization"), "Bearer a2");
  EXPECT_EQ(sent[1].header("x-active-team-id"), "B");
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);

  server_.clear_scripts();
  // This time the 401 outlasts the renewal, so it ends as an ordinary status error and not in
  // another round.
  server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a3","expiresIn":3600})"));
  auto twice = run(m->list_tts_events());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "audio stream error: Could not load TTS events. (401 Unauthorized)");
  server_.clear_scripts();
  // The repeated `name` is accepted and its last value wins, so the event is called "B".
  server_.script("GET", EVENTS, FakeReply::json(200, R"([{"id":"e1","name":"A","name":"B"}])"));
  auto repeated = run(m->list_tts_events());
  ASSERT_TRUE(repeated) << repeated.error().display();
  EXPECT_EQ(repeated->at(0).name, "B");
  server_.clear_scripts();
  // A success status with an undecodable body has its own message, distinct from "Invalid TTS
  // event list."
  server_.script("GET", EVENTS, FakeReply::text(200, "not json"));
  EXPECT_EQ(run(m->list_tts_events()).error().display(),
            "audio stream error: Invalid TTS event response: error decoding response body");
}

TEST_F(ServiceCallTest, AnExpiredOrRevokedSessionShowsSignedOutInsteadOfFailingEveryCall) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* code;
  };
  for (const Case c :
       {Case{401, R"({"error":{"code":"REAUTH_REQUIRED","message":"Session expired."}})", "REAUTH_REQUIRED"},
        Case{403, R"({"error":{"code":"SESSION_REVOKED"}})", "SESSION_REVOKED"}}) {
    SCOPED_TRACE(c.code);
    auto m = signed_in();
    server_.clear_scripts();
    // The call and the renewal get the same reply, so the error code is the same whichever of the
    // two ends the session.
    server_.script("GET", EVENTS, FakeReply::json(c.status, c.body));
    server_.script("POST", REFRESH, FakeReply::json(c.status, c.body));
    EXPECT_FALSE(run(m->list_tts_events()));
    // Read right after the failed call: the change to signed out is already visible by then.
    const AuthStatus s = m->status_now();
    EXPECT_EQ(s.phase, AuthPhase::SignedOut);
    EXPECT_EQ(s.error_code, c.code);
    EXPECT_EQ(s.action, (AuthAction{"Authorize this device", std::nullopt}));
    // Both copies must be gone, the tokens in memory and the entry in the secret store.
    EXPECT_FALSE(m->tokens());
    EXPECT_FALSE(secrets_->read());
  }
}

TEST_F(ServiceCallTest, TheTicketIsAskedForTheEventAndChecked) {
  auto m = signed_in();
  server_.script("POST", TICKET, FakeReply::json(401, "{}"));
  server_.script("POST", TICKET, FakeReply::json(200, GOOD_TICKET));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto got = run(m->mint_tts_ticket("ev1", "en-us"));
  ASSERT_TRUE(got) << got.error().message;
  // The ticket comes back as the server wrote it; normalising serves only the comparison.
  EXPECT_EQ(got->language, "EN_us");
  const auto sent = server_.requests_to(TICKET);
  ASSERT_EQ(sent.size(), 2u);
  // Compared as text, so the key order is fixed too. The repeated request asks for the same event
  // and language as the first.
  EXPECT_EQ(sent[1].body, R"({"eventId":"ev1","language":"en-us","organizationId":"o1","teamId":"B"})");

  struct Case {
    FakeReply reply;
    TtsTicketFailure failure;
  };
  // In turn: a 401 that outlasts the renewal is final; a 503 without a body gets the fallback
  // sentence and may be retried; a body's own message and `retryable` flag are taken over; an
  // unreadable ticket is final.
  const Case cases[] = {
      {FakeReply::json(401, "{}"), {"Could not start the TTS stream. (401 Unauthorized)", false}},
      {FakeReply::json(503, ""), {"Could not start the TTS stream. (503 Service Unavailable)", true}},
      {FakeReply::json(500, R"({"error":{"message":"Busy.","retryable":false}})"), {"Busy.", false}},
      {FakeReply::json(200, with("format", "")), {"Invalid TTS ticket response: missing field `format`", false}},
  };
  for (const auto& c : cases) {
    server_.clear_scripts();
    server_.script("POST", TICKET, c.reply);
    // Needed by the 401 case, which renews the token before it gives up.
    server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a4","expiresIn":3600})"));
    auto failed = run(m->mint_tts_ticket("ev1", "en-us"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.failure);
  }
}

TEST_F(ServiceCallTest, TicketFailuresWithoutAReplyTellWhetherToTryAgain) {
  // The context's own renewal of an expiring token is refused: no ticket request, no retry.
  auto m = signed_in();
  // The token expires at the fixture's current time, so it has to be renewed before the ticket can
  // be requested.
  m->set_tokens(AuthTokens{"a1", "r1", test_support::NOW});
  server_.script("POST", REFRESH, FakeReply::json(400, R"({"error":{"message":"Refresh refused."}})"));
  auto refused = run(m->mint_tts_ticket("ev1", "en-us"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TtsTicketFailure{"audio stream error: Refresh refused.", false}));
  EXPECT_TRUE(server_.requests_to(TICKET).empty());

  // The renewal after a 401 is refused: worth trying again later.
  m = signed_in();
  server_.clear_scripts();
  // The token is still good for the client here, so the request goes out and its 401 forces the
  // renewal.
  server_.script("POST", TICKET, FakeReply::json(401, "{}"));
  server_.script("POST", REFRESH, FakeReply::json(401, R"({"error":{"message":"Authorize again."}})"));
  auto forced = run(m->mint_tts_ticket("ev1", "en-us"));
  ASSERT_FALSE(forced);
  // Worded like the first refusal, with the error prefix; the stage at which the renewal failed is
  // what turns the flag to true.
  EXPECT_EQ(forced.error(), (TtsTicketFailure{"audio stream error: Authorize again.", true}));

  // A request that cannot be sent gives the session's own sentence, without the error prefix.
  AuthStatus s = m->status_now();
  // The team id is also sent as a header value, and a line break is not allowed there, so the
  // request fails before it leaves.
  s.selected_team_id = "B\r\nx-evil: 1";
  run(m->set_status(s));
  const std::size_t sent = server_.requests_to(TICKET).size();
  auto unsent = run(m->mint_tts_ticket("ev1", "en-us"));
  ASSERT_FALSE(unsent);
  // Only the start is compared, because the rest of the sentence comes from the transport.
  EXPECT_TRUE(unsent.error().message.starts_with("Could not start the TTS stream: ")) << unsent.error().message;
  EXPECT_TRUE(unsent.error().retryable);
  // The count is unchanged, which shows that nothing reached the server.
  EXPECT_EQ(server_.requests_to(TICKET).size(), sent);
}

TEST_F(ServiceCallTest, SignedOutCallsFailBeforeAnyRequest) {
  // A manager without a session: both calls fail while the context is taken, a stage that is not
  // worth a retry.
  auto m = make();
  EXPECT_FALSE(run(m->list_tts_events()));
  auto ticket = run(m->mint_tts_ticket("ev1", "en"));
  ASSERT_FALSE(ticket);
  EXPECT_FALSE(ticket.error().retryable);
  // Covers every path, so no token renewal was attempted either.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tavrin::auth
