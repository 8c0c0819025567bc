/*
 * Pins down the exact JSON of a session status, which inputs its reader accepts, and the helpers
 * for team choice. A shared sample status is written in both forms and read back from the stored
 * one. Tables of small inputs then cover the reading rules, so a change to a key, a default or the
 * strictness shows up as a named case.
 */
#include "auth/status.h"

#include "json/parse.h"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON without repeated keys. Cases
// that expect a parse failure go through the reply readers instead.
json::Value parse(std::string_view text) { return *json::parse(text, json::DuplicateKeys::Refuse); }

// Mixes filled and empty fields, so nulls are tested at both the top level and inside records. The
// selected team is the second one, which keeps it distinct from a fallback to the first.
AuthStatus full_status() {
  AuthStatus s;
  s.phase = AuthPhase::SignedIn;
  s.user = AuthUser{"u1", "Ada", "ada@example.test", "https://pic"};
  s.organization = AuthOrganization{"o1", "Org", std::nullopt};
  s.teams = {AuthTeam{"A", "Team A", "owner"}, AuthTeam{"B", "Team B", std::nullopt}};
  s.selected_team_id = "B";
  s.action = AuthAction{"Retry", std::nullopt};
  return s;
}

TEST(AuthStatus, InterfaceFormListsEveryKeyInOrderWithNulls) {
  // Even a default status writes all its keys, with teams as [] and the other empty fields as
  // null.
  EXPECT_EQ(to_interface_json(AuthStatus::signed_out()),
            R"({"phase":"signed_out","user":null,"organization":null,"teams":[],"selectedTeamId":null,)"
            R"("errorCode":null,"message":null,"action":null})");
  EXPECT_EQ(to_interface_json(full_status()),
            R"({"phase":"signed_in","user":{"id":"u1","name":"Ada","email":"ada@example.test","avatarUrl":"https://pic"},)"
            R"("organization":{"id":"o1","name":"Org","slug":null},"teams":[{"id":"A","name":"Team A","role":"owner"},)"
            R"({"id":"B","name":"Team B","role":null}],"selectedTeamId":"B","errorCode":null,"message":null,)"
            R"("action":{"label":"Retry","url":null}})");
}

TEST(AuthStatus, StoredFormHasSortedKeysAndReadsBack) {
  const json::Value stored = to_stored_json(full_status());
  // The text begins with "action" where the interface form begins with "phase", which shows the
  // sorting.
  EXPECT_TRUE(stored.dump().starts_with(R"({"action":{"label":"Retry","url":null},"errorCode":null,)")) << stored.dump();
  // Empty fields are stored as null, not left out.
  EXPECT_TRUE(stored.at("errorCode").is_null());
  auto back = read_status(stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full_status());
}

// "phase" is the one required top-level key. A default covers an absent key but not a null:
// leaving out "teams" works, "teams":null fails. The array form has no such defaults, so it needs
// eight entries, and seven or nine fail. Two picture keys are refused even when their values
// agree.
TEST(AuthStatus, ReadingRules) {
  struct Case {
    const char* name;
    const char* stored;
    bool ok;
  } cases[] = {
      {"phase only", R"({"phase":"signed_in"})", true},
      {"phase as a one-key object", R"({"phase":{"update_required":null}})", true},
      {"phase object with a value", R"({"phase":{"signed_in":1}})", false},
      {"no phase", R"({"teams":[]})", false},
      {"phase null", R"({"phase":null})", false},
      {"phase in capitals", R"({"phase":"SIGNED_IN"})", false},
      {"unknown phase", R"({"phase":"gone"})", false},
      {"teams null", R"({"phase":"signed_out","teams":null})", false},
      {"team without name", R"({"phase":"signed_out","teams":[{"id":"A"}]})", false},
      {"organization id a number", R"({"phase":"signed_out","organization":{"id":5,"name":"O"}})", false},
      {"key in another case is unknown", R"({"phase":"signed_out","organization":{"Id":"o","name":"O"}})", false},
      {"unknown keys skipped", R"({"phase":"signed_out","extra":{"x":1},"user":{"nick":"n"}})", true},
      {"two picture keys", R"({"phase":"signed_out","user":{"avatarUrl":"a","image":"a"}})", false},
      {"action without label", R"({"phase":"signed_out","action":{"url":"u"}})", false},
      {"array form", R"(["signed_out",null,null,[],null,null,null,null])", true},
      {"array form too short", R"(["signed_out",null,null,[],null,null,null])", false},
      {"array form too long", R"(["signed_out",null,null,[],null,null,null,null,null])", false},
      {"not a record", R"("signed_out")", false},
      {"message a number", R"({"phase":"error","message":5})", false},
  };
  // The name is printed on failure, so a broken rule can be found without counting rows.
  for (const auto& c : cases) EXPECT_EQ(read_status(parse(c.stored)).has_value(), c.ok) << c.name;
}

TEST(AuthStatus, FieldsReadAsTheTablesSay) {
  // Leaves out the optional fields, to show what each one reads as when absent.
  auto s = read_status(parse(R"({"phase":"signed_in","user":{"profile_picture":"p"},"organization":{"id":"o","name":"O"},)"
                             R"("action":{"label":"Go"}})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->user->avatar_url, "p");
  EXPECT_FALSE(s->user->id);
  EXPECT_FALSE(s->organization->slug);
  EXPECT_TRUE(s->teams.empty());
  EXPECT_FALSE(s->action->url);
  // The picture came in as "profile_picture" but is written as "avatarUrl", so the alternative
  // spellings are for reading.
  EXPECT_NE(to_interface_json(*s).find(R"("user":{"id":null,"name":null,"email":null,"avatarUrl":"p"})"),
            std::string::npos);

  auto empty_user = read_status(parse(R"({"phase":"signed_in","user":{}})"));
  ASSERT_TRUE(empty_user);
  // An empty object is a present user with blank fields; an absent user would not compare equal to
  // AuthUser{}.
  EXPECT_EQ(empty_user->user, AuthUser{});
}

TEST(AuthStatus, ReplyRecordsFailWholeOnOneBadElementOrARepeatedKey) {
  auto orgs = read_organizations_reply(R"([{"id":"o1","name":"A"},{"id":"o2","name":"B","slug":"b"}])");
  ASSERT_TRUE(orgs);
  EXPECT_EQ(orgs->size(), 2u);
  // The first organization is valid, but the second lacks its name, and no partial list is
  // returned.
  EXPECT_FALSE(read_organizations_reply(R"([{"id":"o1","name":"A"},{"id":"o2"}])"));
  // The repeated "name" is refused during parsing, before a team is read.
  EXPECT_FALSE(read_teams_reply(R"([{"id":"t","name":"T","name":"U"}])"));
  // A single record is not taken as a list of one.
  EXPECT_FALSE(read_teams_reply(R"({"id":"t","name":"T"})"));
  auto user = read_user_reply(R"({"id":"u","avatar_url":"x"})");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->avatar_url, "x");
  // These keys differ in spelling, so the parse lets them through and the user reader refuses the
  // second.
  EXPECT_FALSE(read_user_reply(R"({"image":"x","profile_picture":"y"})"));
}

TEST(AuthStatus, WorkspaceHelpers) {
  AuthStatus s = full_status();
  EXPECT_TRUE(s.has_workspace_context());
  // s is passed as a copy, so it can still serve as the reference for the fields that must not
  // change.
  const AuthStatus e = workspace_context_error(s, "Pick a team.");
  EXPECT_EQ(e.phase, AuthPhase::Error);
  EXPECT_FALSE(e.selected_team_id);
  EXPECT_EQ(e.organization, s.organization);
  EXPECT_EQ(e.user, s.user);
  EXPECT_EQ(e.teams, s.teams);
  EXPECT_EQ(e.error_code, "WORKSPACE_CONTEXT_UNAVAILABLE");
  EXPECT_EQ(e.message, "Pick a team.");
  EXPECT_EQ(e.action, (AuthAction{"Retry", std::nullopt}));

  s.selected_team_id = "C";
  EXPECT_FALSE(s.has_workspace_context());
  // Puts back a listed team, so the missing organization is the sole reason for the next false.
  s.selected_team_id = "B";
  s.organization.reset();
  EXPECT_FALSE(s.has_workspace_context());

  const auto teams = full_status().teams;
  // Four cases in turn: stored id found, stored id not in the list, nothing stored, and no teams
  // at all, where even a stored "B" gives none.
  EXPECT_EQ(preferred_team_id(teams, std::string("B")), "B");
  EXPECT_EQ(preferred_team_id(teams, std::string("Z")), "A");
  EXPECT_EQ(preferred_team_id(teams, std::nullopt), "A");
  EXPECT_EQ(preferred_team_id({}, std::string("B")), std::nullopt);
}

}  // namespace
}  // namespace tavrin::auth
