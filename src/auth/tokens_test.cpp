/*
 * Covers the stored form of the token pair, the reading of refresh replies and the expiry
 * arithmetic. The two reading tables differ on purpose in one point: stored tokens may be in array
 * form, a refresh reply may not. Times are fixed numbers, so no result depends on the clock.
 */
#include "auth/tokens.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::auth {
namespace {

TEST(AuthTokens, StoredTextIsCompactInKeyOrderAndReadsBack) {
  const AuthTokens t{"acc", "ref", 1700000000000};
  EXPECT_EQ(stored_token_text(t), R"({"accessToken":"acc","refreshToken":"ref","expiresAt":1700000000000})");
  EXPECT_EQ(read_stored_tokens(stored_token_text(t)), t);
}

// "expiresAt" must be an unsigned whole number, so a string, a negative and a fraction all fail.
// The largest 64-bit value is accepted, and the unknown "x" beside it is skipped.
TEST(AuthTokens, StoredTextReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"accessToken":"a","refreshToken":"r"})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":"5"})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":-1})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":1.5})", false},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresAt":1})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":18446744073709551615,"x":1})", true},
      {R"(["a","r",7])", true},
      {R"(["a","r"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stored_tokens(c.text).has_value(), c.ok) << c.text;
}

TEST(AuthTokens, ExpirySaturatesInsteadOfWrapping) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(expiry_after(1'000'000, 0), 1'000'000u);
  // 3600 s is 3'600'000 ms, added to 1'000'000.
  EXPECT_EQ(expiry_after(1'000'000, 3600), 4'600'000u);
  EXPECT_EQ(expiry_after(1'000'000, max), max);
  // max / 1000 passes the multiplication check, as its product is 615 below max. Adding 1'000'000
  // then exceeds the range, so the second check saturates.
  EXPECT_EQ(expiry_after(1'000'000, max / 1000), max);
  // Here the lifetime is small, 1000 ms, but only 5 remain.
  EXPECT_EQ(expiry_after(max - 5, 1), max);
}

TEST(AuthTokens, RefreshedPairKeepsTheSentRefreshTokenUnlessAStringCame) {
  // 1000 + 3600 × 1000 gives 3'601'000.
  EXPECT_EQ(refreshed_auth_tokens({"a2", std::nullopt, 3600}, "r1", 1000), (AuthTokens{"a2", "r1", 3'601'000}));
  // A lifetime of 0 makes the pair expire at the given time itself.
  EXPECT_EQ(refreshed_auth_tokens({"a2", "r2", 0}, "r1", 1000), (AuthTokens{"a2", "r2", 1000}));
  EXPECT_EQ(refreshed_auth_tokens({"a2", "", 0}, "r1", 1000).refresh_token, "");
}

// The refresh token may be absent or null, but a number in its place fails the whole reply. The
// empty body already fails at the parse.
TEST(AuthTokens, RefreshReplyReadingRules) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"accessToken":"a","expiresIn":3600})", true},
      {R"({"accessToken":"a","refreshToken":null,"expiresIn":3600,"other":[1]})", true},
      {R"({"expiresIn":3600})", false},
      {R"({"accessToken":"a","expiresIn":3600.5})", false},
      {R"({"accessToken":"a","expiresIn":-1})", false},
      {R"({"accessToken":"a","expiresIn":"3600"})", false},
      {R"({"accessToken":"a","refreshToken":5,"expiresIn":1})", false},
      {R"(["a",null,1])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_refresh_response(c.body).has_value(), c.ok) << c.body;
}

}  // namespace
}  // namespace tavrin::auth
