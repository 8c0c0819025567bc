/*
 * Drives the team choice, sign-out and cancel commands of the auth manager against the fixture's
 * scripted server, then checks the returned status, the store, the secrets and the event count.
 * The last test works on the login slot directly, without running a sign-in. Event counts are
 * compared with a number taken beforehand, since signing in may already have raised some.
 */
#include "auth/auth_manager.h"
#include "tests/support/auth_fixture.h"

namespace tavrin::auth {
namespace {

using testing::FakeReply;
using test_support::NOW;

constexpr const char* REVOKE = "/api/desktop-auth/revoke";

class SignInCommandTest : public test_support::AuthFixture {};

TEST_F(SignInCommandTest, SelectTeamTakesOnlyAListedIdAndStoresIt) {
  auto m = signed_in();
  const std::size_t events = app_->events().size();
  // With "A" accepted below, refusing "a" shows that ids are compared with case.
  for (const char* bad : {"a", "C", ""}) {
    auto refused = run(m->select_team(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "This team is not available for this organization.");
  }
  EXPECT_EQ(app_->events().size(), events);
  // A snapshot with the one expected change applied, so the comparison also proves that the other
  // fields stayed as they were.
  AuthStatus before = m->status_now();
  auto chosen = run(m->select_team("A"));
  ASSERT_TRUE(chosen);
  before.selected_team_id = "A";
  EXPECT_EQ(*chosen, before);
  // The choice is stored twice: under its own key and inside the stored status.
  EXPECT_EQ(m->store().get("selectedTeamId"), json::Value("A"));
  EXPECT_EQ(m->store().get("status")->at("selectedTeamId"), "A");
  EXPECT_EQ(app_->events().size(), events + 1);
}

TEST_F(SignInCommandTest, SignOutRevokesForgetsTheTokensAndKeepsTheTeamChoice) {
  auto m = signed_in();
  m->persist_selected_team_id("B");
  // The revoke call fails with 500, yet sign-out must still finish and drop the local tokens.
  server_.script("POST", REVOKE, FakeReply::json(500, "{}"));
  EXPECT_EQ(run(m->sign_out()), AuthStatus::signed_out());
  const auto sent = server_.requests_to(REVOKE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"deviceId":")" + m->device_id() + R"("})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(m->tokens());
  EXPECT_FALSE(secrets_->read());
  EXPECT_EQ(m->store().get("selectedTeamId"), json::Value("B"));
  // Without tokens nothing is sent.
  EXPECT_EQ(run(m->sign_out()), AuthStatus::signed_out());
  EXPECT_EQ(server_.requests_to(REVOKE).size(), 1u);
}

TEST_F(SignInCommandTest, CancelWithoutASignInStillSignsOutButKeepsTheTokens) {
  auto m = signed_in();
  const std::size_t events = app_->events().size();
  EXPECT_EQ(run(m->cancel_login()), AuthStatus::signed_out());
  EXPECT_EQ(app_->events().size(), events + 1);
  // The pair from signing in is untouched; 3'600'000 ms is one hour after NOW.
  EXPECT_EQ(m->tokens(), (AuthTokens{"a1", "r1", NOW + 3'600'000}));
  // Asking for the status twice gives equal answers and raises no further event.
  EXPECT_EQ(run(m->status()), run(m->status()));
  EXPECT_EQ(app_->events().size(), events + 1);
}

TEST_F(SignInCommandTest, AStaleSignInEmptiesOnlyItsOwnSlot) {
  auto m = make();
  auto [tx1, rx1] = runtime::oneshot<std::monostate>();
  const auto first = m->claim_login_slot(std::move(tx1));
  ASSERT_TRUE(first);
  // Cancelled late: the slot is taken, and a new sign-in claims it before the first one ends.
  ASSERT_TRUE(m->take_login_cancel());
  auto [tx2, rx2] = runtime::oneshot<std::monostate>();
  const auto second = m->claim_login_slot(std::move(tx2));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The first id no longer matches the slot's holder, so this late release must leave the second
  // claim in place.
  m->release_login_slot(*first);
  EXPECT_TRUE(m->login_running());
  m->release_login_slot(*second);
  EXPECT_FALSE(m->login_running());
}

}  // namespace
}  // namespace tavrin::auth
