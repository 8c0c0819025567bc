/*
 * Turns session statuses into JSON and back, and holds the small rules for choosing a team.
 * Writing goes through one template, status_json, whose JSON type decides the key order, so the
 * interface and stored forms cannot drift apart in content. Reading goes through json::read, with
 * reply texts parsed first by read_reply. AuthUser has a handwritten reader because several keys
 * feed one of its fields.
 */
#include "auth/status.h"

#include "json/failure.h"
#include "json/parse.h"
#include "json/read.h"

#include <nlohmann/json.hpp>

#include <array>

namespace tavrin::auth {

namespace {

// Matched exactly, so "AvatarUrl" would be skipped as an unknown key.
constexpr std::array<std::string_view, 4> picture_keys = {"avatarUrl", "avatar_url", "image", "profile_picture"};

// Builds either form: nlohmann::ordered_json keeps declaration order, json::Value sorts.
template <typename J>
J optional_text(const std::optional<std::string>& s) {
  // J() is JSON null, so a missing value keeps its key; a present empty string stays "".
  return s ? J(*s) : J();
}

template <typename J>
J user_json(const AuthUser& u) {
  J out = J::object();
  out["id"] = optional_text<J>(u.id);
  out["name"] = optional_text<J>(u.name);
  out["email"] = optional_text<J>(u.email);
  out["avatarUrl"] = optional_text<J>(u.avatar_url);
  return out;
}

template <typename J>
J status_json(const AuthStatus& s) {
  // The assignments below set the key order of the interface text; moving one changes that text
  // but not the sorted stored form.
  J out = J::object();
  out["phase"] = std::string(json::tag_of(s.phase));
  // No user gives null, while a user with nothing filled in gives an object of nulls, so the two
  // stay distinct when read back.
  out["user"] = s.user ? user_json<J>(*s.user) : J();
  if (s.organization) {
    J org = J::object();
    org["id"] = s.organization->id;
    org["name"] = s.organization->name;
    org["slug"] = optional_text<J>(s.organization->slug);
    out["organization"] = std::move(org);
  } else {
    out["organization"] = J();
  }
  // Made as an array up front so that no teams is written as [], since the reader refuses null for
  // "teams".
  J teams = J::array();
  for (const auto& t : s.teams) {
    J team = J::object();
    team["id"] = t.id;
    team["name"] = t.name;
    team["role"] = optional_text<J>(t.role);
    teams.push_back(std::move(team));
  }
  out["teams"] = std::move(teams);
  out["selectedTeamId"] = optional_text<J>(s.selected_team_id);
  out["errorCode"] = optional_text<J>(s.error_code);
  out["message"] = optional_text<J>(s.message);
  if (s.action) {
    J action = J::object();
    action["label"] = s.action->label;
    action["url"] = optional_text<J>(s.action->url);
    out["action"] = std::move(action);
  } else {
    out["action"] = J();
  }
  return out;
}

// The parse refuses a key repeated with the same spelling. Two differently spelled picture keys
// pass it and are refused later by json_read.
template <typename T>
json::Result<T> read_reply(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Refuse);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::read<T>(*value);
}

// Separates three outcomes: a string, a null that succeeds with no value, and an error for what
// json::read_text refuses.
json::Result<std::optional<std::string>> optional_text_field(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto text = json::read_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Accepts a user by position or by key. In the object form a missing key leaves its field empty,
// so {} reads as a default AuthUser.
json::Result<AuthUser> json_read(std::type_identity<AuthUser>, const json::Value& value, json::Mode) {
  AuthUser user;
  if (value.is_array()) {
    // Blanks must be spelled out: ["u1","Ada",null,null] has the right length, ["u1","Ada"] is
    // refused.
    if (value.size() != 4) return std::unexpected(json::invalid_length(value.size(), "struct AuthUser with 4 elements"));
    // The position in the array decides the field, so this order is part of the format.
    std::optional<std::string>* slots[] = {&user.id, &user.name, &user.email, &user.avatar_url};
    for (std::size_t i = 0; i < 4; ++i) {
      auto r = optional_text_field(value[i]);
      if (!r) return std::unexpected(std::move(r.error()));
      *slots[i] = std::move(*r);
    }
    return user;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct AuthUser"));
  // A flag is needed because a null picture leaves avatar_url empty:
  // {"avatarUrl":null,"image":"x"} must still count as two.
  bool picture_seen = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    // Set by the branches below to the field to fill; unknown keys continue the loop, so it is not
    // null when written through.
    std::optional<std::string>* slot = nullptr;
    if (key == "id") {
      slot = &user.id;
    } else if (key == "name") {
      slot = &user.name;
    } else if (key == "email") {
      slot = &user.email;
    } else if (std::find(picture_keys.begin(), picture_keys.end(), key) != picture_keys.end()) {
      // The four picture keys fill one field: two of them in one object fill it twice.
      if (picture_seen) return std::unexpected(json::duplicate_field("avatarUrl"));
      picture_seen = true;
      slot = &user.avatar_url;
    } else {
      continue;
    }
    auto r = optional_text_field(it.value());
    if (!r) return std::unexpected(std::move(r.error()));
    *slot = std::move(*r);
  }
  return user;
}

// The early return also guards the dereference of selected_team_id in the search. With teams A and
// B, "B" gives true and "C" false.
bool AuthStatus::has_workspace_context() const {
  if (!organization || !selected_team_id) return false;
  return std::any_of(teams.begin(), teams.end(), [&](const AuthTeam& t) { return t.id == *selected_team_id; });
}

std::string to_interface_json(const AuthStatus& status) {
  // An indent of -1 gives one line, and false leaves non-ASCII characters unescaped. With replace,
  // invalid UTF-8 becomes the replacement character; the default handler would throw.
  return status_json<nlohmann::ordered_json>(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

json::Value to_stored_json(const AuthStatus& status) { return status_json<json::Value>(status); }

// Takes a parsed value, so identical repeated keys have to be caught when the text is parsed.
json::Result<AuthStatus> read_status(const json::Value& stored) { return json::read<AuthStatus>(stored); }

json::Result<AuthUser> read_user_reply(std::string_view text) { return read_reply<AuthUser>(text); }
json::Result<std::vector<AuthOrganization>> read_organizations_reply(std::string_view text) {
  return read_reply<std::vector<AuthOrganization>>(text);
}
json::Result<std::vector<AuthTeam>> read_teams_reply(std::string_view text) {
  return read_reply<std::vector<AuthTeam>>(text);
}

// Works on its own copy, leaving the caller's status as it was. Clearing the selection also makes
// has_workspace_context false, even though the organization and teams remain.
AuthStatus workspace_context_error(AuthStatus status, std::string message) {
  status.phase = AuthPhase::Error;
  status.selected_team_id.reset();
  status.error_code = "WORKSPACE_CONTEXT_UNAVAILABLE";
  status.message = std::move(message);
  status.action = AuthAction{"Retry", std::nullopt};
  return status;
}

std::optional<std::string> preferred_team_id(const std::vector<AuthTeam>& teams,
                                             const std::optional<std::string>& stored_id) {
  // Needed before front(), which is undefined on an empty vector.
  if (teams.empty()) return std::nullopt;
  if (stored_id) {
    for (const auto& t : teams) {
      if (t.id == *stored_id) return t.id;
    }
  }
  // The list order matters here: for teams A and B, a stored "Z" or no stored id gives "A".
  return teams.front().id;
}

}  // namespace tavrin::auth
