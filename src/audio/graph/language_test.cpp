/*
 * Checks which tags normalize_language accepts and rewrites, with nullopt for a refusal, and which
 * bytes trim_white_space takes off the ends.
 */
#include "audio/graph/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::audio::graph {
namespace {

// "en-abcdefgh" and "en-abcdefghi" stand on either side of the 8-character limit for a further
// part; "e" and "english" fall outside the 2 to 3 letters of the primary one.
TEST(NormalizeLanguage, Table) {
  // 2 + 8 + 8 + 8 + 5 letters and 4 dashes make 35. One more letter leaves the last part valid at
  // 6, so tag35 + "d" fails on total length alone.
  const std::string tag35 =
      "en-" + std::string(8, 'a') + "-" + std::string(8, 'b') + "-" + std::string(8, 'c') + "-" + std::string(5, 'd');
  ASSERT_EQ(tag35.size(), 35u);
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  };
  const Case cases[] = {
      {" en_US ", "en-us"},
      {"zh-Hant-TW", "zh-hant-tw"},
      {"es-419", "es-419"},
      {"\u3000\u00a0de\u2029\t", "de"},  // Unicode White_Space, not only ASCII
      {"\u200bde", std::nullopt},        // zero width space is not White_Space
      {"EN", "en"},
      {"fil", "fil"},
      {tag35, tag35},
      {tag35 + "d", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"e", std::nullopt},
      {"english", std::nullopt},
      {"en-a", std::nullopt},
      {"en-abcdefghi", std::nullopt},
      {"en-abcdefgh", "en-abcdefgh"},
      {"e1", std::nullopt},
      {"en us", std::nullopt},
      {"en.us", std::nullopt},
      {"-en", std::nullopt},
      {"en-", std::nullopt},
      {"en--us", std::nullopt},
      {"en__us", std::nullopt},
      {"\u00e9n", std::nullopt},
      {"auto", std::nullopt},
      {"AUTO", std::nullopt},
      {"Auto-Detect", std::nullopt},
      {"auto_detect", std::nullopt},
      {"unknown", std::nullopt},
      {"UND", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_language(c.text), c.normalised) << '"' << c.text << '"';
}

TEST(TrimWhiteSpace, KeepsInnerTextAndBrokenBytes) {
  EXPECT_EQ(trim_white_space("\u2003 a b \u0085"), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80"), "\xe2\x80");    // a cut-off sequence is not trimmed
  EXPECT_EQ(trim_white_space("x\x80\x80"), "x\x80\x80");  // nor stray continuation bytes
  // The last character is C3 A9: the backward step passes A9, decodes U+00E9 and keeps it.
  EXPECT_EQ(trim_white_space("\u00e9 "), "\u00e9");
}

}  // namespace
}  // namespace tavrin::audio::graph
