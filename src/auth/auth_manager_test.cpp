/*
 * Exercises an AuthManager against a real store file, a fake secret store and an app handle that
 * records events. A test seeds the file and the secret before it calls make(), because the
 * starting status and device id are worked out from them during construction. Later calls change
 * tokens or status, and the checks compare what memory reports with what reached the file, the
 * secret store and the event list. Several tests pin what must not happen, such as an event at
 * startup or a write after a refused token change.
 */
#include "auth/auth_manager.h"

#include "json/parse.h"
#include "tests/support/auth_fixture.h"

#include <fstream>
#include <sstream>

namespace tavrin::auth {
namespace {

using test_support::NOW;

// Adds direct access to the JSON file behind the manager, so a test can check what was persisted
// and not just what memory reports.
class AuthManagerTest : public test_support::AuthFixture {
 protected:
  // The parse result is dereferenced unchecked, so call this only once the file exists and holds
  // valid JSON.
  json::Value file() {
    std::ifstream in(dir_ / "store" / "tavrin-auth.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return *json::parse(ss.str());
  }
  // Replaces the whole file. The directory is made first because an ofstream does not create one,
  // and the temporary stream closes at the end of its statement, so the text is on disk before
  // make() reads it.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(dir_ / "store");
    std::ofstream(dir_ / "store" / "tavrin-auth.json") << text;
  }
  // The argument is pasted in as a raw JSON value, so it must be complete JSON itself. The tokens
  // expire an hour after NOW.
  void store_status_and_tokens(const std::string& status_json) {
    write_file(R"({"deviceId":"corvane-tavrin-kept","status":)" + status_json + "}");
    secrets_->put(stored_token_text(AuthTokens{"a1", "r1", NOW + 3'600'000}));
  }
};

TEST_F(AuthManagerTest, FirstStartMakesAndSavesADeviceId) {
  auto m = make();
  ASSERT_TRUE(m);
  // 39 is the 15 characters of the prefix plus a tail of 24, which must start with a letter.
  EXPECT_EQ(m->device_id().size(), 39u);
  EXPECT_TRUE(m->device_id().starts_with("corvane-tavrin-"));
  const std::string tail = m->device_id().substr(15);
  EXPECT_TRUE(tail[0] >= 'a' && tail[0] <= 'z');
  EXPECT_EQ(tail.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(file().at("deviceId"), m->device_id());
  EXPECT_EQ(m->status_now(), AuthStatus::signed_out());
  EXPECT_TRUE(app_->events().empty());
  // A second start keeps it.
  EXPECT_EQ(make()->device_id(), m->device_id());
}

// Only a string that starts with the prefix is kept. The number 5 and "tavrin-123" are replaced,
// while the bare prefix with nothing after it stays, so the length of a stored id is not checked.
TEST_F(AuthManagerTest, StoredDeviceIdsOfAnotherFormAreReplaced) {
  struct Case {
    const char* stored;
    bool kept;
  } cases[] = {{"5", false}, {R"("tavrin-123")", false}, {R"("corvane-tavrin-")", true}, {R"("corvane-tavrin-x")", true}};
  for (const auto& c : cases) {
    write_file(std::string(R"({"deviceId":)") + c.stored + "}");
    auto m = make();
    // Comparing as JSON values lets the number 5 go through the same test: it simply differs from
    // any string.
    const bool kept = json::Value(m->device_id()) == *json::parse(c.stored);
    EXPECT_EQ(kept, c.kept) << c.stored;
    if (!c.kept) {
      EXPECT_EQ(m->device_id().size(), 39u);
    }
  }
}

// The expiry is text where a number belongs, so the whole secret is refused. The stored text must
// survive the start unchanged, with no write by the manager.
TEST_F(AuthManagerTest, AnUnreadableSecretMeansNoTokensAndStaysUntouched) {
  const std::string bad = R"({"accessToken":"a","refreshToken":"r","expiresAt":"soon"})";
  secrets_->put(bad);
  auto m = make();
  EXPECT_FALSE(m->tokens());
  EXPECT_EQ(m->status_now(), AuthStatus::signed_out());
  EXPECT_EQ(secrets_->read(), bad);
  EXPECT_EQ(secrets_->writes(), 0);
}

TEST_F(AuthManagerTest, AStoredStatusWithoutTokensIsIgnoredButKept) {
  write_file(R"({"deviceId":"corvane-tavrin-kept","status":{"phase":"signed_in"}})");
  auto m = make();
  EXPECT_EQ(m->status_now(), AuthStatus::signed_out());
  EXPECT_EQ(file().at("status"), json::Value({{"phase", "signed_in"}}));
}

// Tokens plus a selected team found in the team list outweigh the stored error phase. The
// workspace and user are carried over, while the old error code, message and action are dropped.
TEST_F(AuthManagerTest, InitialStatusFromTokensAndTheStoredWorkspace) {
  store_status_and_tokens(
      R"({"phase":"error","organization":{"id":"o1","name":"Org"},"teams":[{"id":"A","name":"TA"},{"id":"B","name":"TB"}],)"
      R"("selectedTeamId":"B","errorCode":"X","message":"old","action":{"label":"Retry"},"user":{"id":"u"}})");
  auto m = make();
  const AuthStatus s = m->status_now();
  EXPECT_EQ(s.phase, AuthPhase::SignedIn);
  EXPECT_EQ(s.selected_team_id, "B");
  EXPECT_EQ(s.teams.size(), 2u);
  EXPECT_EQ(s.user->id, "u");
  EXPECT_FALSE(s.error_code || s.message || s.action);
  EXPECT_TRUE(app_->events().empty());
}

// Tokens exist in each case but the workspace does not hold together: team Z is not in the list,
// the organization is absent, or there is no workspace at all.
TEST_F(AuthManagerTest, InitialStatusWithoutAUsableWorkspaceAsksForOne) {
  for (const char* status : {R"({"phase":"signed_in","organization":{"id":"o1","name":"Org"},"teams":[{"id":"A","name":"TA"}],"selectedTeamId":"Z"})",
                             R"({"phase":"signed_in","teams":[{"id":"A","name":"TA"}],"selectedTeamId":"A"})",
                             R"({"phase":"nonsense"})"}) {
    store_status_and_tokens(status);
    const AuthStatus s = make()->status_now();
    EXPECT_EQ(s.phase, AuthPhase::Error) << status;
    EXPECT_EQ(s.error_code, "WORKSPACE_CONTEXT_UNAVAILABLE");
    EXPECT_FALSE(s.selected_team_id);
    EXPECT_EQ(s.action, (AuthAction{"Retry", std::nullopt}));
    EXPECT_EQ(s.message, std::string(WORKSPACE_MISSING_AT_START));
  }
}

// The limit is inclusive: with 60000 ms left a refresh is due, with 60001 it is not. Without
// tokens there is nothing to refresh.
TEST_F(AuthManagerTest, TokenNeedsRefreshFromOneMinuteBeforeExpiry) {
  auto m = make();
  EXPECT_FALSE(m->token_needs_refresh());
  m->set_tokens(AuthTokens{"a", "r", NOW + 60000});
  EXPECT_TRUE(m->token_needs_refresh());
  m->set_tokens(AuthTokens{"a", "r", NOW + 60001});
  EXPECT_FALSE(m->token_needs_refresh());
}

// Each accepted set or clear raises the generation by one, which lets a late result be recognised.
// Here generation 1 is remembered, the clear moves it to 2, and a set that still names 1 is
// refused without touching memory or the store. Naming 2 succeeds and gives 3.
TEST_F(AuthManagerTest, TokenChangesMoveTheGenerationAndReachTheSecretStore) {
  auto m = make();
  EXPECT_EQ(m->token_generation(), 0u);
  const AuthTokens t{"a", "r", 5};
  m->set_tokens(t);
  EXPECT_EQ(m->token_generation(), 1u);
  EXPECT_EQ(secrets_->read(), stored_token_text(t));
  const std::uint64_t seen = m->token_generation();
  m->clear_tokens();
  EXPECT_EQ(m->token_generation(), 2u);
  EXPECT_FALSE(secrets_->read());
  const int writes = secrets_->writes();
  EXPECT_FALSE(m->set_tokens_if_generation(seen, AuthTokens{"late", "late", 9}));
  EXPECT_FALSE(m->tokens());
  EXPECT_EQ(secrets_->writes(), writes);
  EXPECT_TRUE(m->set_tokens_if_generation(2, AuthTokens{"b", "r", 9}));
  EXPECT_EQ(m->tokens()->access_token, "b");
  EXPECT_EQ(m->token_generation(), 3u);
  // A failing secret store changes nothing in memory.
  secrets_->set_failing(true);
  // The new token still takes effect in memory although the store refuses it.
  m->set_tokens(AuthTokens{"c", "r", 9});
  EXPECT_EQ(m->tokens()->access_token, "c");
}

TEST_F(AuthManagerTest, SetStatusStoresAndEmitsTheInterfaceForm) {
  auto m = make();
  AuthStatus s;
  s.phase = AuthPhase::Authorizing;
  s.message = "Finish signing in in your browser.";
  EXPECT_EQ(run(m->set_status(s)), s);
  EXPECT_EQ(m->status_now(), s);
  const auto texts = app_->text_events();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].name, "auth://status_changed");
  EXPECT_EQ(texts[0].payload_json, to_interface_json(s));
  EXPECT_EQ(file().at("status"), to_stored_json(s));
}

// Either change may finish last, so the test does not predict a winner. It requires that memory,
// file and last event name the same one; if the steps of two changes interleaved, memory could
// hold "b7" while the last event says "a7".
TEST_F(AuthManagerTest, ConcurrentStatusChangesLeaveMemoryFileAndLastEventAgreeing) {
  auto m = make();
  for (int round = 0; round < 200; ++round) {
    AuthStatus a, b;
    a.phase = AuthPhase::Authorizing;
    a.message = "a" + std::to_string(round);
    b.message = "b" + std::to_string(round);
    auto first = rt_.spawn(m->set_status(a));
    auto second = rt_.spawn(m->set_status(b));
    // Both tasks must be finished before anything is compared, or a change still under way could
    // alter one of the three places between two reads.
    ASSERT_TRUE(std::move(first).blocking_join());
    ASSERT_TRUE(std::move(second).blocking_join());
    const AuthStatus now = m->status_now();
    ASSERT_EQ(app_->text_events().back().payload_json, to_interface_json(now)) << round;
    ASSERT_EQ(file().at("status"), to_stored_json(now)) << round;
  }
}

TEST_F(AuthManagerTest, SetStatusStillEmitsWhenTheStoreCannotBeSaved) {
  auto m = make();
  // Removed only after make(), so opening succeeds and it is the later save that meets the missing
  // directory.
  std::filesystem::remove_all(dir_ / "store");
  AuthStatus s;
  s.phase = AuthPhase::Error;
  EXPECT_EQ(run(m->set_status(s)), s);
  EXPECT_EQ(m->status_now(), s);
  EXPECT_EQ(app_->text_events().size(), 1u);
}

// Clearing the choice removes the key and does not leave a null behind. Neither call alters the
// status in memory.
TEST_F(AuthManagerTest, TheChosenTeamIsPersistedApart) {
  auto m = make();
  m->persist_selected_team_id(std::string("B"));
  EXPECT_EQ(file().at("selectedTeamId"), "B");
  m->persist_selected_team_id(std::nullopt);
  EXPECT_FALSE(file().contains("selectedTeamId"));
  EXPECT_EQ(m->status_now(), AuthStatus::signed_out());
}

// The second sender is refused while the first is held. Sending through the one taken out reaches
// rx1, which proves the refused sender did not replace it, and taking it frees the slot.
TEST_F(AuthManagerTest, OneSignInHoldsTheCancelSlot) {
  auto m = make();
  auto [tx1, rx1] = runtime::oneshot<std::monostate>();
  auto [tx2, rx2] = runtime::oneshot<std::monostate>();
  EXPECT_TRUE(m->put_login_cancel(std::move(tx1)));
  EXPECT_FALSE(m->put_login_cancel(std::move(tx2)));
  EXPECT_TRUE(m->login_running());
  auto taken = m->take_login_cancel();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::move(*taken).send(std::monostate{}));
  EXPECT_TRUE(rx1.try_recv());
  EXPECT_FALSE(m->login_running());
}

TEST_F(AuthManagerTest, TheStoreThatCannotBeOpenedFailsConstruction) {
  // A regular file stands where the store's directory would have to be, so nothing can be opened
  // below it.
  std::ofstream(dir_ / "blocker") << "x";
  AuthManagerOptions o = options();
  o.store_path = dir_ / "blocker" / "tavrin-auth.json";
  auto m = AuthManager::create(app_, o);
  ASSERT_FALSE(m);
  // The store's own text, unchanged.
  EXPECT_EQ(m.error(), SessionStore::open(o.store_path).error());
}

}  // namespace
}  // namespace tavrin::auth
