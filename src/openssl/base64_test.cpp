/*
 * Checks the padded encoding for inputs leaving each remainder modulo three, then the URL-safe
 * one.
 */
#include "openssl/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace tavrin::openssl {
namespace {

TEST(Base64, StandardAndUrlSafe) {
  const std::pair<std::string_view, std::string_view> padded[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : padded) EXPECT_EQ(base64(bytes), text) << bytes;
  // "+/8=" in the standard alphabet.
  const std::array<unsigned char, 2> high = {0xFB, 0xFF};
  // The sextets are 62, 63 and 60, so both substituted characters and the dropped padding show.
  EXPECT_EQ(base64url(high), "-_8");
  EXPECT_EQ(base64url(std::string_view("f")), "Zg");
}

}  // namespace
}  // namespace tavrin::openssl
