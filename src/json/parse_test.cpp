/*
 * Feeds literal JSON texts to both overloads of parse and compares the values, failure texts and
 * noted repeats with the expected ones. The cases cover refusing a repeated key, keeping its last
 * value while noting where it sits, malformed text, and nesting on both sides of the limit. The
 * tests share no state and can run in any order.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

namespace tavrin::json {
namespace {

TEST(Parse, DuplicateKeys) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"({"x": {"b": 1, "c": 2, "b": 3}, "y": 0})", "duplicate field `b`"},
      {R"([{"k": 1}, {"k": 2, "k": 3}])", "duplicate field `k`"},
      // The first repeat in document order wins.
      {R"({"z": 1, "y": 1, "y": 2, "z": 2})", "duplicate field `y`"},
  };
  for (auto [text, failure] : refused) {
    auto r = parse(text, DuplicateKeys::Refuse);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), failure) << text;
    // The value tree's own rule keeps the last value.
    EXPECT_TRUE(parse(text)) << text;
  }
  // The same key in sibling or nested objects is no repeat.
  auto ok = parse(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}], "c": {"a": {"a": []}}})", DuplicateKeys::Refuse);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["b"][1]["a"], 2);
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})")->at("a"), 2);
}

TEST(Parse, NotesTheFirstRepeatAndWhereItSits) {
  using Path = std::vector<std::string>;
  // A path holds the key being read in each enclosing object. In the fourth case `x` repeats under
  // `args`, `n`, two arrays and `k`, which gives args, n, k; the second `n` is a repeat too, but
  // it comes later and is not noted.
  const std::pair<const char*, std::optional<RepeatedKey>> cases[] = {
      {R"({"a": 1, "b": {"a": 2}})", std::nullopt},
      {R"({"cmd": "x", "cmd": "y"})", RepeatedKey{{}, "cmd"}},
      {R"({"args": {"devices": [{"id": "a", "name": "n", "id": "b"}]}})", RepeatedKey{Path{"args", "devices"}, "id"}},
      {R"({"args": {"n": [[{"k": {"x": 1, "x": 2}}]], "n": 0}})", RepeatedKey{Path{"args", "n", "k"}, "x"}},
      {R"([{"a": 1}, {"b": {"c": 1, "c": 2}}])", RepeatedKey{Path{"b"}, "c"}},
      // Keys read after the repeat do not move the place noted.
      {R"({"p": {"q": 1, "q": 2}, "r": {"s": 1, "s": 2}})", RepeatedKey{Path{"p"}, "q"}},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<RepeatedKey> repeated;
    auto value = parse(text, repeated);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(repeated, expected) << text;
  }
  std::optional<RepeatedKey> repeated;
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})", repeated)->at("a"), 2);
}

TEST(Parse, NotJson) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\"", "1 2"}) {
    auto r = parse(text, DuplicateKeys::Refuse);
    ASSERT_FALSE(r) << text;
    // Matching from the start of the text also checks that the library's bracketed exception
    // prefix was cut off.
    EXPECT_TRUE(r.error().starts_with("parse error at line 1, column ")) << r.error();
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(Parse, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(MAX_NESTING)));
  EXPECT_EQ(parse(nested(MAX_NESTING + 1)).error(), "recursion limit exceeded");
  // An object counts as a level too: one object around 128 arrays makes 129, one more than
  // allowed.
  EXPECT_EQ(parse("{\"a\":" + nested(MAX_NESTING) + "}", DuplicateKeys::Refuse).error(), "recursion limit exceeded");
  // Parsing stops at the 129th bracket, so a far deeper text fails in the same way.
  EXPECT_EQ(parse(nested(100000)).error(), "recursion limit exceeded");
}

}  // namespace
}  // namespace tavrin::json
