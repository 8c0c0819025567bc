/*
 * Drives the token refresh of AuthManager against a scripted server and checks what is left in
 * memory, in the secret store, in the status and in the event list. Replies are scripted before
 * the refresh starts. Where the order of two tasks matters, a gate or a slow store holds one of
 * them back while the test waits for a known point. A failed refresh only returns its error; the
 * last test passes such errors to apply_protocol_error, the step that changes the session.
 */
#include "auth/auth_manager.h"

#include "tests/support/auth_fixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::auth {
namespace {

using test_support::NOW;
using test_support::REFRESH;
using testing::FakeReply;

class RefreshTest : public test_support::AuthFixture {};

TEST_F(RefreshTest, ARefreshSendsTheRefreshTokenAloneAndStoresTheNewPair) {
  auto m = signed_in();
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","refreshToken":"r2","expiresIn":3600})"));
  // Counted after the sign-in, so the comparison below sees only events sent by the refresh.
  const std::size_t events = app_->events().size();
  const auto before = m->status_now();
  EXPECT_TRUE(run(m->refresh_tokens()));
  // expiresIn is in seconds and the stored expiry in milliseconds: 3600 becomes NOW + 3,600,000.
  EXPECT_EQ(m->tokens(), (AuthTokens{"a2", "r2", NOW + 3'600'000}));
  EXPECT_EQ(secrets_->read(), stored_token_text(*m->tokens()));
  EXPECT_EQ(m->status_now(), before);
  EXPECT_EQ(app_->events().size(), events);

  const auto sent = server_.requests_to(REFRESH);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refreshToken":"r1"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The refresh token in the body is the sole credential; the access token and the organization
  // and team headers must stay out of this request.
  for (const char* h : {"authorization", "x-corvane-access-token", "x-active-organization-id", "x-active-team-id"})
    EXPECT_FALSE(sent[0].header(h)) << h;
}

TEST_F(RefreshTest, AReplyWithoutANewRefreshTokenKeepsTheOneSent) {
  auto m = signed_in();
  // The two replies are used in order: the first leaves refreshToken out, the second sends it as
  // null, and both must keep "r1".
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":0})"));
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a3","refreshToken":null,"expiresIn":1})"));
  EXPECT_TRUE(run(m->refresh_tokens()));
  // A lifetime of zero is accepted and gives an expiry equal to the current time.
  EXPECT_EQ(m->tokens(), (AuthTokens{"a2", "r1", NOW}));
  EXPECT_TRUE(run(m->refresh_tokens()));
  EXPECT_EQ(m->tokens(), (AuthTokens{"a3", "r1", NOW + 1000}));
}

TEST_F(RefreshTest, TwoRefreshesTogetherSendOneRequest) {
  auto m = signed_in();
  auto gate = std::make_shared<testing::Gate>();
  server_.script("POST", REFRESH,
                 FakeReply::json(200, R"({"accessToken":"a2","refreshToken":"r2","expiresIn":3600})").held_by(gate));
  auto first = rt_.spawn(m->refresh_tokens());
  // The first request must be in flight before the second refresh starts, or it would not be
  // settled which of them sends.
  ASSERT_TRUE(server_.wait_for_requests(REFRESH, 1));
  auto second = rt_.spawn(m->refresh_tokens());
  // The gate may open only once the second call is waiting on the first. Opened sooner, the first
  // could finish and the second would rightly send a request of its own.
  ASSERT_TRUE(wait_for_refresh_waiter(*m));
  gate->open();
  auto a = std::move(first).blocking_join();
  auto b = std::move(second).blocking_join();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
  EXPECT_EQ(server_.requests_to(REFRESH).size(), 1u);
  EXPECT_EQ(m->tokens()->access_token, "a2");
}

// The reply arrives after the sign-out and brings a valid pair. That pair must be dropped from
// memory and keyring alike, although the refresh still reports success.
TEST_F(RefreshTest, ASignOutDuringTheRequestWins) {
  auto m = signed_in();
  auto gate = std::make_shared<testing::Gate>();
  server_.script("POST", REFRESH,
                 FakeReply::json(200, R"({"accessToken":"a2","refreshToken":"r2","expiresIn":3600})").held_by(gate));
  auto refresh = rt_.spawn(m->refresh_tokens());
  // Once the server has the request, the sign-out below falls between sending and reply.
  ASSERT_TRUE(server_.wait_for_requests(REFRESH, 1));
  m->clear_tokens();
  run(m->set_status(AuthStatus::signed_out()));
  gate->open();
  auto r = std::move(refresh).blocking_join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(m->tokens());
  EXPECT_FALSE(secrets_->read());
  EXPECT_EQ(m->status_now(), AuthStatus::signed_out());
}

// Holds back the write of one pair until a delete has been asked for, or a second has passed.
class LateWriteStore final : public SecretStore {
 public:
  std::optional<std::string> read() override { return inner.read(); }
  bool write(std::string_view secret) override {
    std::unique_lock lock(mutex_);
    // Matches by substring, because the secret is the stored text of a whole pair and the test
    // knows just its access token. The wait releases the mutex, so remove can get in and count
    // itself. If the manager holds its delete back until this write is done, no remove comes and
    // the time limit lets the write go on.
    if (held_ && secret.find(*held_) != std::string_view::npos)
      (void)removed_.wait_for(lock, std::chrono::seconds(1), [this] { return removes_ > 0; });
    // Released before the inner write, so that the mutex covers only this class's own fields.
    lock.unlock();
    return inner.write(secret);
  }
  bool remove() override {
    {
      std::lock_guard lock(mutex_);
      // Counted before the inner delete, so a held write wakes when the delete is asked for, not
      // when it is done.
      ++removes_;
    }
    removed_.notify_all();
    return inner.remove();
  }
  void hold(std::string text) {
    std::lock_guard lock(mutex_);
    held_ = std::move(text);
  }

  testing::MemorySecretStore inner;

 private:
  std::mutex mutex_;
  std::condition_variable removed_;
  std::optional<std::string> held_;  // guarded by mutex_
  int removes_ = 0;                  // guarded by mutex_
};

// Provokes the bad order: the refresh is slow to write "a2" while a sign-out wants to delete.
// Whatever the interleaving, the keyring must end up empty, or the next start could find a session
// the user had left.
TEST_F(RefreshTest, ASignOutJustAfterARefreshStoredItsPairIsNotUndoneInTheKeyring) {
  auto store = std::make_shared<LateWriteStore>();
  auto o = options();
  o.secrets = store;
  auto m = *AuthManager::create(app_, o);
  m->set_tokens(AuthTokens{"a1", "r1", NOW + 3'600'000});
  // Set after the first pair is stored, so only the pair from the refresh is held.
  store->hold("a2");
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","refreshToken":"r2","expiresIn":3600})"));
  auto refresh = rt_.spawn(m->refresh_tokens());
  // The refresh has stored its pair in memory; its keyring write is still to come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m->token_generation() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Generation 1 is the pair set above and 2 the one from the refresh. The check also fails the
  // test if the loop ran into its deadline.
  ASSERT_EQ(m->token_generation(), 2u);
  auto signed_out = rt_.spawn(m->sign_out());
  ASSERT_TRUE(std::move(refresh).blocking_join());
  ASSERT_TRUE(std::move(signed_out).blocking_join());
  EXPECT_FALSE(m->tokens());
  // Reads the inner store after both tasks are joined, when no write of theirs is pending.
  EXPECT_EQ(store->inner.read(), std::nullopt);
}

// A success status is no guarantee: a 200 without accessToken or with a fractional expiresIn fails
// too, with the empty error. Only the 401 row has a readable error body to pass on.
TEST_F(RefreshTest, FailuresLeaveTokensAndStatusAlone) {
  struct Case {
    const char* name;
    FakeReply reply;
    ProtocolError expected;
  } cases[] = {
      {"401 with an error body", FakeReply::json(401, R"({"error":{"code":"REAUTH_REQUIRED","message":"Sign in again."}})"),
       {"REAUTH_REQUIRED", "Sign in again.", false}},
      {"500 that is not JSON", FakeReply::text(500, "<html>oops</html>"), {}},
      {"2xx without accessToken", FakeReply::json(200, R"({"expiresIn":3600})"), {}},
      {"2xx with a fraction", FakeReply::json(200, R"({"accessToken":"x","expiresIn":3600.5})"), {}},
  };
  for (auto& c : cases) {
    auto m = signed_in();
    const auto tokens = m->tokens();
    const auto status = m->status_now();
    // Clears leftover replies so that this case's refresh gets its own.
    server_.clear_scripts();
    server_.script("POST", REFRESH, c.reply);
    auto r = run(m->refresh_tokens());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(m->tokens(), tokens) << c.name;
    EXPECT_EQ(m->status_now(), status) << c.name;
  }
}

// With no token to send, the call fails before it reaches the network, and the error carries no
// code or message.
TEST_F(RefreshTest, WithoutTokensNothingIsSent) {
  auto m = make();
  auto r = run(m->refresh_tokens());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtocolError{});
  EXPECT_TRUE(server_.requests().empty());
}

// The gate stays shut past the 300 ms limit, so the time limit is what ends the call. It is opened
// afterwards to let the held reply go.
TEST_F(RefreshTest, NoReplyInTimeIsAFailureWithoutDetail) {
  AuthManagerOptions o = options();
  o.request_time_limit = std::chrono::milliseconds(300);
  auto m = *AuthManager::create(app_, o);
  m->set_tokens(AuthTokens{"a1", "r1", NOW});
  auto gate = std::make_shared<testing::Gate>();
  server_.script("POST", REFRESH, FakeReply::json(200, R"({"accessToken":"a2","expiresIn":1})").held_by(gate));
  auto r = run(m->refresh_tokens());
  gate->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtocolError{});
  EXPECT_EQ(m->tokens()->access_token, "a1");
}

// An error changes the session only if it is not retryable and its code matches exactly, case
// included. UNAUTHORIZED is reported as REAUTH_REQUIRED, and a message from the service replaces
// the built-in text. An update demand keeps the tokens; the sign-out codes drop them.
TEST_F(RefreshTest, ServiceErrorCodesChangeTheSession) {
  struct Case {
    const char* name;
    ProtocolError error;
    bool tokens_kept;
    std::optional<AuthPhase> phase;  // none: nothing changes
    const char* code;
    const char* message;
    const char* action;
  } cases[] = {
      {"update", {"CLIENT_UPDATE_REQUIRED", std::nullopt, false}, true, AuthPhase::UpdateRequired,
       "CLIENT_UPDATE_REQUIRED", "Update Tavrin to continue.", "Check for updates"},
      {"unauthorized", {"UNAUTHORIZED", std::nullopt, false}, false, AuthPhase::SignedOut, "REAUTH_REQUIRED",
       "This desktop session expired. Authorize this device again.", "Authorize this device"},
      {"reauth with message", {"REAUTH_REQUIRED", "Gone.", false}, false, AuthPhase::SignedOut, "REAUTH_REQUIRED",
       "Gone.", "Authorize this device"},
      {"revoked", {"SESSION_REVOKED", std::nullopt, false}, false, AuthPhase::SignedOut, "SESSION_REVOKED",
       "This desktop session was revoked. Authorize this device again.", "Authorize this device"},
      {"retryable", {"REAUTH_REQUIRED", std::nullopt, true}, true, std::nullopt, "", "", ""},
      {"lower case", {"reauth_required", std::nullopt, false}, true, std::nullopt, "", "", ""},
      {"no code", {std::nullopt, "M", false}, true, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = signed_in();
    const AuthStatus before = m->status_now();
    const AuthStatus after = run(m->apply_protocol_error(c.error));
    EXPECT_EQ(m->tokens().has_value(), c.tokens_kept) << c.name;
    EXPECT_EQ(after, m->status_now()) << c.name;
    // Rows without a phase have empty texts as fillers, so the checks below do not apply to them.
    if (!c.phase) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    EXPECT_EQ(after.phase, *c.phase) << c.name;
    EXPECT_EQ(after.error_code, c.code) << c.name;
    EXPECT_EQ(after.message, c.message) << c.name;
    EXPECT_EQ(after.action, (AuthAction{c.action, std::nullopt})) << c.name;
    // An update demand keeps the organization, teams and selection, while a sign-out must leave
    // none of them behind, nor the user.
    if (*c.phase == AuthPhase::UpdateRequired) {
      EXPECT_EQ(after.organization, before.organization);
      EXPECT_EQ(after.teams, before.teams);
      EXPECT_EQ(after.selected_team_id, before.selected_team_id);
    } else {
      EXPECT_FALSE(after.organization || after.user || after.selected_team_id) << c.name;
      EXPECT_TRUE(after.teams.empty());
    }
    // The newest text event must carry the status just returned, so the interface and the manager
    // agree.
    EXPECT_EQ(app_->text_events().back().payload_json, to_interface_json(after));
  }
}

}  // namespace
}  // namespace tavrin::auth
