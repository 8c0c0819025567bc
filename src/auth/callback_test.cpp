/*
 * Checks the parts of the callback code that need no socket: parsing a request target, rendering
 * the page, framing the HTTP answer and validating UTF-8. The target cases run from a table
 * through one parameterised test, while the page tests search the rendered text for fragments.
 * Each test calls functions that work from their arguments and embedded data, so the tests share
 * no state and can run in any order.
 */
#include "auth/callback.h"
#include "auth/callback_fonts.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::auth {
namespace {

constexpr const char* S = "expected-state";

// One request target with its expected outcome; ok decides whether result is compared with the
// code or with the error.
struct TargetCase {
  const char* target;
  bool ok;
  const char* result;  // the code, or the error text
};

class CallbackTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(CallbackTargetTest, GivesTheCodeOrTheFirstFailingCheck) {
  const auto& c = GetParam();
  const auto got = parse_callback_target(c.target, S);
  // Has to stop the test on a mismatch, because the next line reads the value or the error
  // according to what was expected, and only one of them exists.
  ASSERT_EQ(got.has_value(), c.ok) << c.target;
  EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.target;
}

// The texts are written out again here and not taken from the parser, so a change in wording makes
// the cases fail.
constexpr const char* BAD_PATH = "Desktop authorization callback path was invalid.";
constexpr const char* STATE = "Desktop authorization state did not match. Sign in again.";

// Beyond the plain outcomes, the cases fix which rule wins. The first of two states counts, a
// wrong state hides the error, and an error hides the code. In "a%2Bb+c" the escape gives a '+'
// and the raw '+' a blank. Encoded dots in the path are resolved like plain ones, but an encoded
// letter is not decoded. "/x/.." is refused because it resolves to the root and not to the
// callback path.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackTargetTest,
    ::testing::Values(
        TargetCase{"/callback?state=expected-state&code=C1", true, "C1"},
        TargetCase{"/callback?code=a%2Bb+c&state=expected-state", true, "a+b c"},
        TargetCase{"/callback?state=expected-state&code=", true, ""},
        TargetCase{"/callback?state=expected-state&code", true, ""},
        TargetCase{"/callback?state=%65xpected-state&code=C", true, "C"},
        TargetCase{"/callback?state=expected-state&state=other&code=C", true, "C"},
        TargetCase{"/callback?state=other&state=expected-state&code=C", false, STATE},
        TargetCase{"/callback?state=expected-state&error=access_denied", false, "Desktop authorization was denied."},
        TargetCase{"/callback?state=expected-state&error=server_error&code=C", false, "Desktop authorization failed."},
        TargetCase{"/callback?state=wrong&error=access_denied", false, STATE},
        TargetCase{"/callback?code=C", false, STATE}, TargetCase{"/callback?state=expected-stat&code=C", false, STATE},
        TargetCase{"/callback?state=expected-state", false, "Desktop authorization callback did not include a code."},
        TargetCase{"/callback/?state=expected-state&code=C", false, BAD_PATH},
        TargetCase{"/Callback?state=expected-state&code=C", false, BAD_PATH},
        TargetCase{"?state=expected-state&code=C", false, BAD_PATH},
        TargetCase{"/%63allback?state=expected-state&code=C", false, BAD_PATH},
        TargetCase{"/callback?state=expected-state&code=C#frag", true, "C"},
        TargetCase{"/call back?state=x", false, "Invalid desktop callback."},
        // What a browser's URL parser sends for these, it takes as they are.
        TargetCase{"/x/../callback?state=expected-state&code=C", true, "C"},
        TargetCase{"/./callback?state=expected-state&code=C", true, "C"},
        TargetCase{"/x/%2E%2e/callback?state=expected-state&code=C", true, "C"},
        TargetCase{"\\callback?state=expected-state&code=C", true, "C"},
        TargetCase{"/callback?state=expected-state&code=a|b{c}", true, "a|b{c}"},
        TargetCase{"/x/..?state=expected-state&code=C", false, BAD_PATH}));

TEST(CallbackPage, EscapesTheMessageOnceAndFillsTheOutcomeSlots) {
  // The input ends with text that is already escaped. It must come out as "&amp;amp;", which shows
  // that no part of the message is taken for markup, and that the plain '&' is escaped just once.
  const std::string failure = render_callback_page(false, R"(a & b <c> "d" 'e' &amp;)");
  EXPECT_NE(failure.find(R"(<p class="message">a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39; &amp;amp;</p>)"),
            std::string::npos);
  EXPECT_NE(failure.find("<title>Login could not complete — Tavrin</title>"), std::string::npos);
  EXPECT_NE(failure.find("<h1>Login could not complete</h1>"), std::string::npos);
  EXPECT_NE(failure.find("Action needed"), std::string::npos);
  EXPECT_NE(failure.find("var(--brand)"), std::string::npos);
  const std::string success = render_callback_page(true, "ok");
  EXPECT_NE(success.find("<h1>Login complete</h1>"), std::string::npos);
  EXPECT_NE(success.find(R"(<p class="eyebrow">Tavrin</p>)"), std::string::npos);
  EXPECT_NE(success.find("var(--success)"), std::string::npos);
  EXPECT_NE(success.find(R"x(<button type="button" onclick="window.close()">Close window</button>)x"), std::string::npos);
  EXPECT_NE(success.find("data:image/svg+xml;base64,"), std::string::npos);
  // Nothing is loaded from outside the page.
  EXPECT_EQ(success.find("src=\"http"), std::string::npos);
  EXPECT_EQ(success.find("url(http"), std::string::npos);
}

TEST(CallbackPage, InlinesTheFourPoppinsFaces) {
  if (poppins_woff2(400).empty()) GTEST_SKIP() << "built without the interface's font package";
  const std::string page = render_callback_page(true, "ok");
  std::size_t faces = 0;
  // Each search starts one past the last hit, so every rule is counted once. Four are expected,
  // one for each weight in the loop below.
  for (auto at = page.find("@font-face"); at != std::string::npos; at = page.find("@font-face", at + 1)) ++faces;
  EXPECT_EQ(faces, 4u);
  for (int weight : {400, 500, 600, 700}) {
    EXPECT_EQ(poppins_woff2(weight).subspan(0, 4).size(), 4u);
    // WOFF2 signature "wOF2".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(poppins_woff2(weight).data()), 4), "wOF2") << weight;
    EXPECT_NE(page.find("font-weight: " + std::to_string(weight) + ";"), std::string::npos);
  }
  // The page holds the fonts in base64, so the start of a font file is looked for in that form.
  EXPECT_NE(page.find("src: url(data:font/woff2;base64,d09GMg"), std::string::npos);
}

// Rendering the same arguments again gives the same page, so the whole answer can be compared byte
// for byte. The dash in the title makes the page longer in bytes than in characters, so a length
// counted in characters would fail here.
TEST(CallbackPage, TheAnswerCountsThePageInBytes) {
  for (bool ok : {true, false}) {
    const std::string answer = callback_response(ok, "done");
    const std::string page = render_callback_page(ok, "done");
    const std::string head = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    EXPECT_EQ(answer, head + "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    // The title's dash takes three bytes in UTF-8.
    EXPECT_NE(page.find("\xE2\x80\x94"), std::string::npos);
  }
}

// The accepted text mixes one-, three- and four-byte characters. The refused ones are, in order: a
// byte that never occurs in UTF-8, a '/' spelled in two bytes and again in three, a surrogate
// (U+D800), a value past the last code point (U+110000), and a three-byte character that lacks its
// last byte.
TEST(Utf8, RefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("GET /callback \xE2\x80\x94 \xF0\x9F\x8E\xB5"));
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::auth
