#pragma once

// The session status the core shows the interface: phase, user, organization with its teams,
// the chosen team, and the last problem with a suggested next step. Plain values, copied freely.
//
// Two written forms: the interface form (compact JSON text, every key in declaration order, an
// empty field as null) that commands return and "auth://status_changed" carries, and the stored
// form (a JSON value, keys sorted) kept under "status" in the session store file. Both are read
// back by one strict reader: an object or an array of exactly one value per key, unknown keys
// skipped, a field given twice refused.

#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrin::auth {

enum class AuthPhase : std::uint8_t { SignedOut, Authorizing, SignedIn, UpdateRequired, Error };
constexpr auto json_tags(std::type_identity<AuthPhase>) {
  return json::tags("signed_out", "authorizing", "signed_in", "update_required", "error");
}

struct AuthUser {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;  // also read from "avatar_url", "image", "profile_picture"
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};
json::Result<AuthUser> json_read(std::type_identity<AuthUser>, const json::Value& value, json::Mode mode);

struct AuthOrganization {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  friend bool operator==(const AuthOrganization&, const AuthOrganization&) = default;
};
constexpr auto json_record(std::type_identity<AuthOrganization>) {
  return json::record<AuthOrganization>("AuthOrganization", json::field("id", &AuthOrganization::id),
                                        json::field("name", &AuthOrganization::name),
                                        json::field("slug", &AuthOrganization::slug, json::none));
}

struct AuthTeam {
  std::string id;
  std::string name;
  std::optional<std::string> role;
  friend bool operator==(const AuthTeam&, const AuthTeam&) = default;
};
constexpr auto json_record(std::type_identity<AuthTeam>) {
  return json::record<AuthTeam>("AuthTeam", json::field("id", &AuthTeam::id), json::field("name", &AuthTeam::name),
                                json::field("role", &AuthTeam::role, json::none));
}

struct AuthAction {
  std::string label;
  std::optional<std::string> url;
  friend bool operator==(const AuthAction&, const AuthAction&) = default;
};
constexpr auto json_record(std::type_identity<AuthAction>) {
  return json::record<AuthAction>("AuthAction", json::field("label", &AuthAction::label),
                                  json::field("url", &AuthAction::url, json::none));
}

struct AuthStatus {
  AuthPhase phase = AuthPhase::SignedOut;
  std::optional<AuthUser> user;
  std::optional<AuthOrganization> organization;
  std::vector<AuthTeam> teams;
  std::optional<std::string> selected_team_id;
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::optional<AuthAction> action;

  // The empty signed-out status.
  static AuthStatus signed_out() { return {}; }
  // An organization, a selected team, and a listed team with that id (compared byte for byte).
  bool has_workspace_context() const;

  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
constexpr auto json_record(std::type_identity<AuthStatus>) {
  return json::record<AuthStatus>(
      "AuthStatus", json::field("phase", &AuthStatus::phase), json::field("user", &AuthStatus::user, json::none),
      json::field("organization", &AuthStatus::organization, json::none),
      json::field("teams", &AuthStatus::teams, std::vector<AuthTeam>{}),
      json::field("selectedTeamId", &AuthStatus::selected_team_id, json::none),
      json::field("errorCode", &AuthStatus::error_code, json::none),
      json::field("message", &AuthStatus::message, json::none),
      json::field("action", &AuthStatus::action, json::none));
}

// The interface form: compact JSON text with all eight keys in order.
std::string to_interface_json(const AuthStatus& status);
// The stored form: a JSON value with the same keys and values (sorted keys).
json::Value to_stored_json(const AuthStatus& status);
json::Result<AuthStatus> read_status(const json::Value& stored);

// Records inside web-service replies, read from the reply's text (a key repeated is refused).
json::Result<AuthUser> read_user_reply(std::string_view text);
json::Result<std::vector<AuthOrganization>> read_organizations_reply(std::string_view text);
json::Result<std::vector<AuthTeam>> read_teams_reply(std::string_view text);

// The status shown when the workspace context is missing: phase "error", no selected team,
// "WORKSPACE_CONTEXT_UNAVAILABLE", the message, and the action "Retry"; the rest stays.
AuthStatus workspace_context_error(AuthStatus status, std::string message);

// The stored team when a team of the list has that id, else the first team; none for no teams.
std::optional<std::string> preferred_team_id(const std::vector<AuthTeam>& teams,
                                             const std::optional<std::string>& stored_id);

}  // namespace tavrin::auth
