/*
 * Checks the text helpers against tables of input and expected result: UTF-8 sequence lengths and
 * validity, float layouts, and quoted escapes. The checks are EXPECT ones, so a failing row is
 * reported and the rows after it still run.
 */
#include "json/escape.h"
#include "json/shortest_float.h"
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::json {
namespace {

TEST(Utf8, SequenceLength) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x8E\xB5", 4},
      {"\xC0\x80", 0},          // overlong
      {"\xE0\x80\x80", 0},      // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut
      {"\x80", 0},              // stray continuation
      {"\xFF", 0},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(utf8_sequence_length(text, 0), length) << text;
  EXPECT_TRUE(is_valid_utf8("GET \xE2\x80\x94 \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(is_valid_utf8("ok \xE2\x82"));
}

// Rows sit on both sides of each layout limit: 1e15 is written in full while 1e16 takes an
// exponent, and 0.0001 stays decimal while 0.00001 becomes 1e-5.
TEST(ShortestFloat, Doubles) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},          {0.0, "0.0"},         {-0.0, "-0.0"},     {1e39, "1e39"},
      {1.5, "1.5"},          {-2.25, "-2.25"},     {0.1, "0.1"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1.25e20, "1.25e20"}, {0.0001, "0.0001"}, {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},    {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(shortest(v), text) << v;
}

TEST(ShortestFloat, FloatsUseTheirOwnDigits) {
  EXPECT_EQ(shortest(0.1f), "0.1");
  // Widening first exposes the digits of the nearest double, which is why the float overload must
  // not forward to the double one.
  EXPECT_EQ(shortest(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(shortest(-6.0f), "-6.0");
  EXPECT_EQ(shortest(3.4028235e38f), "3.4028235e38");
}

TEST(Escape, QuotedLiteral) {
  // The row with an embedded NUL passes its length of 3, since a view made from the bare literal
  // would stop after "z".
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string_view("z\0z", 3), R"("z\0z")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"é ü", "\"é ü\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(quoted_escaped(in), out);
}

}  // namespace
}  // namespace tavrin::json
