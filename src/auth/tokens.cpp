/*
 * Writes and reads the stored token pair, reads refresh replies, and works out when a new pair
 * expires. A refresh reply passes through read_refresh_response, then refreshed_auth_tokens turns
 * its lifetime in seconds into an absolute time in milliseconds.
 */
#include "auth/tokens.h"

#include "json/parse.h"
#include "json/read.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace tavrin::auth {

std::string stored_token_text(const AuthTokens& tokens) {
  // ordered_json keeps the order of these assignments; the default json type would sort the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessToken"] = tokens.access_token;
  out["refreshToken"] = tokens.refresh_token;
  out["expiresAt"] = tokens.expires_at;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<AuthTokens> read_stored_tokens(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Refuse);
  if (!value) return std::nullopt;
  auto tokens = json::read<AuthTokens>(*value);
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

json::Result<RefreshResponse> read_refresh_response(std::string_view body) {
  auto value = json::parse(body, json::DuplicateKeys::Refuse);
  if (!value) return std::unexpected(std::move(value.error()));
  // json::read also accepts records in array form, so without this check ["a",null,1] would pass
  // as a reply.
  if (!value->is_object()) return std::unexpected(std::string("a refresh reply must be an object"));
  return json::read<RefreshResponse>(*value);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Casting a negative count directly would wrap to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t expiry_after(std::uint64_t now, std::uint64_t expires_in_seconds) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compared by division, because the product itself could wrap before a check.
  if (expires_in_seconds > max / 1000) return max;
  const std::uint64_t lifetime = expires_in_seconds * 1000;
  // max - now is the room left: with now at max - 5, a lifetime of 1000 does not fit and gives
  // max.
  return lifetime > max - now ? max : now + lifetime;
}

AuthTokens refreshed_auth_tokens(const RefreshResponse& reply, std::string sent_refresh_token, std::uint64_t now) {
  // Tests for presence, not content, so an empty string in the reply still replaces the sent
  // token.
  return AuthTokens{reply.access_token, reply.refresh_token ? *reply.refresh_token : std::move(sent_refresh_token),
                    expiry_after(now, reply.expires_in)};
}

}  // namespace tavrin::auth
