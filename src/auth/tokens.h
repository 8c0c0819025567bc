#pragma once

// The token pair of a signed-in session, its stored text (the secret of the secret-store entry)
// and the body of a token-refresh reply.

#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin::auth {

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // ms since the Unix epoch
  friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};
constexpr auto json_record(std::type_identity<AuthTokens>) {
  return json::record<AuthTokens>("AuthTokens", json::field("accessToken", &AuthTokens::access_token),
                                  json::field("refreshToken", &AuthTokens::refresh_token),
                                  json::field("expiresAt", &AuthTokens::expires_at));
}

// Compact {"accessToken","refreshToken","expiresAt"} in that order.
std::string stored_token_text(const AuthTokens& tokens);
// None for anything but a valid stored text (a repeated key, a missing key, "expiresAt" that is
// not an unsigned 64-bit integer).
std::optional<AuthTokens> read_stored_tokens(std::string_view text);

struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // absent or null: keep the one that was sent
  std::uint64_t expires_in = 0;              // seconds
};
constexpr auto json_record(std::type_identity<RefreshResponse>) {
  return json::record<RefreshResponse>("RefreshResponse", json::field("accessToken", &RefreshResponse::access_token),
                                       json::field("refreshToken", &RefreshResponse::refresh_token, json::none),
                                       json::field("expiresIn", &RefreshResponse::expires_in));
}
json::Result<RefreshResponse> read_refresh_response(std::string_view body);

// The wall clock in whole ms since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_ms();

// now + expires_in × 1000, saturating at 2^64 - 1 instead of wrapping: a wrapped expiry would
// lie in the past and make every request refresh first.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t expires_in_seconds) noexcept;

// The pair a refresh reply gives: its access token, its refresh token when it sent a string
// (an empty one included), otherwise the one that was sent.
AuthTokens refreshed_auth_tokens(const RefreshResponse& reply, std::string sent_refresh_token, std::uint64_t now);

}  // namespace tavrin::auth
