/*
 * Checks how the manager turns its status and tokens into a request context and sends
 * authenticated requests with it. Building a context first renews a token that is close to expiry,
 * and fails without a request when the organization, team or tokens are missing. A 401 from the
 * service forces one refresh and one repeat, after which the reply goes to the caller whatever its
 * status. A CallFailure's stage tells which step ended a call that got no usable reply. The
 * fixture's server serves each path's scripted replies in order and repeats the last one, which
 * several request counts below rely on.
 */
#include "auth/auth_manager.h"

#include "logs/capture.h"
#include "logs/log.h"
#include "net/url.h"
#include "tests/support/auth_fixture.h"
#include "tests/support/log_filter.h"

#include <fstream>
#include <iterator>

namespace tavrin::auth {
namespace {

using test_support::EVENTS;
using test_support::NOW;
using test_support::REFRESH;
using testing::FakeReply;

// The second text is what a caller sees when the request could not be sent at all.
const CallTexts TEXTS{"Sign in to load TTS events.", "Could not load TTS events."};

class RequestContextTest : public test_support::AuthFixture {
 protected:
  // The builder sets only the URL; the authorization, organization and team headers that the tests
  // look for are added outside it. Encoding the IDs keeps odd characters in them from changing the
  // query.
  std::expected<net::HttpResponse, CallFailure> call(AuthManager& m) {
    return run(m.send_authenticated(TEXTS, [this](const RequestContext& ctx) {
      return net::HttpRequest::get(server_.base_url() + EVENTS + "?organizationId=" +
                                   net::percent_encode_query_value(ctx.organization_id) +
                                   "&teamId=" + net::percent_encode_query_value(ctx.team_id));
    }));
  }
  // Gives the bare message, whereas display() puts "audio stream error: " in front of it.
  static std::string text_of(const CallFailure& f) { return f.error.text(); }
};

TEST_F(RequestContextTest, TheContextCarriesTokenOrganizationAndTeam) {
  auto m = signed_in();
  auto ctx = run(m->desktop_request_context("Sign in."));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->access_token, "a1");
  EXPECT_EQ(ctx->organization_id, "o1");
  EXPECT_EQ(ctx->team_id, "B");

  // A team that is not listed, and the phase "error", still give a context.
  AuthStatus s = m->status_now();
  // The team ID is taken as it stands in the status and is not looked up in the team list.
  s.selected_team_id = "Z";
  s.phase = AuthPhase::Error;
  run(m->set_status(s));
  EXPECT_TRUE(run(m->desktop_request_context("Sign in.")));
}

TEST_F(RequestContextTest, ContextFailures) {
  auto m = signed_in();
  AuthStatus s = m->status_now();
  s.organization.reset();
  run(m->set_status(s));
  auto no_org = run(m->desktop_request_context("Sign in."));
  ASSERT_FALSE(no_org);
  EXPECT_EQ(text_of(no_org.error()), "No organization is selected.");

  s = m->status_now();
  // The organization is put back before the team is removed, so that the missing team is the only
  // thing left to fail on. The same is done with the team before the tokens are cleared.
  s.organization = AuthOrganization{"o1", "Org", std::nullopt};
  s.selected_team_id.reset();
  run(m->set_status(s));
  auto no_team = run(m->desktop_request_context("Sign in."));
  ASSERT_FALSE(no_team);
  EXPECT_EQ(no_team.error().error.display(), "audio stream error: No team is selected.");

  s.selected_team_id = "B";
  run(m->set_status(s));
  m->clear_tokens();
  auto no_tokens = run(m->desktop_request_context("Sign in to load TTS events."));
  ASSERT_FALSE(no_tokens);
  EXPECT_EQ(text_of(no_tokens.error()), "Sign in to load TTS events.");
  // None of the three failures may cost a request, not even a refresh.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RequestContextTest, AnExpiringTokenIsRenewedFirst) {
  auto m = signed_in();
  // The token still has 60 seconds to live and is renewed all the same, so that it does not run
  // out while a request is under way.
  m->set_tokens(AuthTokens{"a1", "r1", NOW + 60000});
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto ctx = run(m->desktop_request_context("Sign in."));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->access_token, "a2");

  m->set_tokens(AuthTokens{"a2", "r1", NOW});
  server_.clear_scripts();
  // The service's own message is passed on when the refresh reply has one; the 500 further down
  // has none and gets the fixed text.
  server_.script("POST", REFRESH, FakeReply::json(400, R"({"error":{"code":"X","message":"Refresh refused."}})"));
  auto refused = run(m->desktop_request_context("Sign in."));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, CallFailure::Stage::Refresh);
  EXPECT_EQ(text_of(refused.error()), "Refresh refused.");

  server_.clear_scripts();
  server_.script("POST", REFRESH, FakeReply::json(500, "{}"));
  // The refusal before did not drop the tokens: this call tries the refresh again instead of
  // failing with "Sign in."
  auto plain = run(m->desktop_request_context("Sign in."));
  ASSERT_FALSE(plain);
  EXPECT_EQ(text_of(plain.error()), "Could not refresh the Tavrin session.");
}

TEST_F(RequestContextTest, A401IsRetriedOnceAfterARefresh) {
  auto m = signed_in();
  server_.script("GET", EVENTS, FakeReply::json(401, R"({"error":{"code":"UNAUTHORIZED"}})"));
  server_.script("GET", EVENTS, FakeReply::json(200, "[]"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto reply = call(*m);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 200);
  const auto calls = server_.requests_to(EVENTS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer a1");
  // The repeat must carry the renewed token in both token headers; a leftover a1 in either would
  // send the rejected token again.
  EXPECT_EQ(calls[1].header("authorization"), "Bearer a2");
  EXPECT_EQ(calls[1].header("x-corvane-access-token"), "a2");
  EXPECT_EQ(calls[1].header("x-active-organization-id"), "o1");
  EXPECT_EQ(calls[1].header("x-active-team-id"), "B");
  EXPECT_EQ(calls[1].query, "organizationId=o1&teamId=B");
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);
}

TEST_F(RequestContextTest, A401TwiceGoesToTheReaderAfterOneRefresh) {
  auto m = signed_in();
  // One scripted 401 serves both attempts, so the renewed token is rejected as well.
  server_.script("GET", EVENTS, FakeReply::json(401, R"({"error":{"message":"Nope."}})"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})"));
  auto reply = call(*m);
  // The second 401 is returned as a reply and not as a CallFailure. The caller reads it with
  // api_response_error, which prefers the message in the body to the fallback text.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 401);
  EXPECT_EQ(api_response_error(*reply, "Could not load TTS events.").text(), "Nope.");
  EXPECT_EQ(server_.requests_to(EVENTS).size(), 2u);
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);
}

TEST_F(RequestContextTest, A403IsNotRetried) {
  auto m = signed_in();
  server_.script("GET", EVENTS, FakeReply::json(403, "{}"));
  auto reply = call(*m);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 403);
  EXPECT_EQ(server_.requests_to(EVENTS).size(), 1u);
  // A new token would not change a 403, so no refresh is spent on it.
  EXPECT_TRUE(server_.requests_to(REFRESH).empty());
}

TEST_F(RequestContextTest, AFailedForcedRefreshEndsTheCallBeforeTheSecondAttempt) {
  struct Case {
    FakeReply refresh;
    const char* text;
  } cases[] = {
      {FakeReply::json(401, R"({"error":{"code":"REAUTH_REQUIRED","message":"Authorize again."}})"), "Authorize again."},
      {FakeReply::text(502, "bad gateway"), "The Tavrin session expired. Sign in again."},
  };
  for (const auto& c : cases) {
    auto m = signed_in();
    server_.clear_scripts();
    // The cases share one server, so requests are counted from here; before + 1 means the first
    // attempt was made and the repeat was not.
    const std::size_t before = server_.requests_to(EVENTS).size();
    server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
    server_.script("POST", REFRESH, c.refresh);
    auto reply = call(*m);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, CallFailure::Stage::ForcedRefresh);
    EXPECT_EQ(text_of(reply.error()), c.text);
    EXPECT_EQ(server_.requests_to(EVENTS).size(), before + 1);
  }
}

TEST_F(RequestContextTest, ServiceValuesWithLineBreaksNeverReachAHeader) {
  auto m = signed_in();
  AuthStatus s = m->status_now();
  // The URL builder percent-encodes the line break, so the query alone would go through. It is the
  // team header that cannot hold this value, and the call must end at the Send stage with nothing
  // sent.
  s.selected_team_id = "B\r\nx-evil: 1";
  run(m->set_status(s));
  auto reply = call(*m);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().stage, CallFailure::Stage::Send);
  EXPECT_EQ(text_of(reply.error()), "Could not load TTS events.");
  EXPECT_TRUE(server_.requests_to(EVENTS).empty());
}

TEST_F(RequestContextTest, TwoCallsThatGet401TogetherShareOneRefresh) {
  auto m = signed_in();
  auto gate = std::make_shared<testing::Gate>();
  // Two 401s for the first attempts, then a 200 that answers both repeats.
  server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
  server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
  server_.script("GET", EVENTS, FakeReply::json(200, "[]"));
  // The gate holds the refresh reply back, which keeps the refresh running until the test opens
  // it.
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":3600})").held_by(gate));
  auto make = [this](const RequestContext&) { return net::HttpRequest::get(server_.base_url() + EVENTS); };
  auto one = rt_.spawn(m->send_authenticated(TEXTS, make));
  auto two = rt_.spawn(m->send_authenticated(TEXTS, make));
  // The gate may open only once both calls have had their request taken, the refresh has started
  // and the other call waits for it. Opened sooner, the refresh could finish before the second
  // call needs it, and sharing would go untested.
  ASSERT_TRUE(server_.wait_for_requests(EVENTS, 2));
  ASSERT_TRUE(server_.wait_for_requests(REFRESH, 1));
  ASSERT_TRUE(wait_for_refresh_waiter(*m));
  gate->open();
  auto a = std::move(one).blocking_join();
  auto b = std::move(two).blocking_join();
  // The outer value tells whether the task was joined, the inner one whether the call itself
  // succeeded.
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->status(), 200);
  EXPECT_EQ((*b)->status(), 200);
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);
}

// Every value a secret is made of, searched for in everything these runs leave behind: log
// records at the most verbose level, events, error texts and the store file.
TEST_F(RequestContextTest, NoTokenValueIsLoggedShownOrStored) {
  // The filter and the capture are set up before the manager exists, so that records from signing
  // in are collected too.
  const testing::ScopedLogFilter trace("trace");
  logs::Capture capture;

  const std::vector<std::string> secrets = {"acc-SECRET-1", "ref-SECRET-1", "acc-SECRET-2", "ref-SECRET-2"};
  auto m = signed_in();
  // A token that expires at NOW is renewed before the first send, and the 401 then forces another
  // refresh, so both refresh paths run with these values.
  m->set_tokens(AuthTokens{secrets[0], secrets[1], NOW});
  server_.script("GET", EVENTS, FakeReply::json(401, "{}"));
  server_.script("GET", EVENTS, FakeReply::json(500, R"({"error":{"code":"X"}})"));
  // With one second to live the new token is due for renewal at once, so the next authenticated
  // call refreshes again and gets this same reply.
  server_.script("POST", REFRESH,
                 FakeReply::json(200, R"({"accessToken":"acc-SECRET-2","refreshToken":"ref-SECRET-2","expiresIn":1})"));
  std::vector<std::string> texts;
  auto reply = call(*m);
  ASSERT_TRUE(reply);
  texts.push_back(api_response_error(*reply, "Could not load TTS events.").display());
  texts.push_back(tts_http_failure(*reply, "Could not load TTS events.").message);
  // A failed send and a timed-out one: their texts come from the call and the client.
  auto unreachable = run(m->send_authenticated(TEXTS, [](const RequestContext& ctx) {
    // The token is put in the URL on purpose, since a connection error may quote the address it
    // failed to reach.
    return net::HttpRequest::get("https://127.0.0.1:1/x?token=" + ctx.access_token);
  }));
  ASSERT_FALSE(unreachable);
  texts.push_back(unreachable.error().error.display());
  // The same failure straight from the client, whose text has not passed through the authenticated
  // call.
  auto direct = run(m->client().send(net::HttpRequest::get("https://127.0.0.1:1/x?token=" + m->tokens()->access_token)));
  ASSERT_FALSE(direct);
  texts.push_back(direct.error().display());
  // The request's debug text has to hide the token in two places, the query and the header marked
  // as sensitive.
  texts.push_back(net::HttpRequest::get("https://h/x?token=" + m->tokens()->access_token)
                      .sensitive_header("Authorization", "Bearer " + m->tokens()->access_token)
                      .debug_text());
  // Runs before the log, events and store file are gathered, so that whatever it leaves there is
  // searched as well.
  run(m->apply_protocol_error(ProtocolError{"REAUTH_REQUIRED", std::nullopt, false}));

  for (const auto& line : capture.lines()) texts.push_back(line.message);
  for (const auto& e : app_->text_events()) texts.push_back(e.payload_json);
  std::ifstream in(dir_ / "store" / "tavrin-auth.json");
  texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Every text is searched for every value, old and new, because a renewal handles both pairs.
  for (const auto& t : texts) {
    for (const auto& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << "found " << s << " in: " << t;
  }
}

}  // namespace
}  // namespace tavrin::auth
