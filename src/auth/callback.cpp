/*
 * Turns the browser's request to the loopback listener into an authorization code or an error
 * text, and builds the HTML answer to it. read_callback takes the target out of the request line
 * and hands it to parse_callback_target, which checks path, state, error and code in that order.
 * On the way back write_callback_page sends what callback_response wraps around
 * render_callback_page. Nothing is kept between calls: the socket belongs to the caller, and
 * failures to read or parse come back as text that can serve as the page's message.
 */
#include "auth/callback.h"

#include "auth/callback_fonts.h"

#include "net/url.h"
#include "openssl/base64.h"
#include "runtime/race.h"
#include "runtime/time.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tavrin::auth {

namespace asio = boost::asio;

namespace {

// Gives -1 for anything but a hex digit, which form_decode uses to tell a real escape from a stray
// '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a blank, a valid %XX its byte, anything
// else as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a '+'. The decoded byte is not looked at again, so it stays
      // a '+' and does not become a blank.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips the two digits; the loop's own step then passes the '%'. An escape cut short at the
      // end, such as "%4", never gets here and is copied as it stands.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One query parameter, both sides already decoded.
struct Pair {
  std::string key, value;
};

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" inside a value does not act as
// a separator. Empty pieces, as in "a=1&&b=2", are skipped. Only the first '=' divides a piece:
// "a=b=c" gives "a" and "b=c", and a piece without one is a key with an empty value.
std::vector<Pair> form_pairs(std::string_view query) {
  std::vector<Pair> pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.push_back({form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// The first of several equal keys wins. A null result means the key is absent, which differs from
// a key with an empty value. The pointer leads into the vector, so it is valid only while the
// vector lives unchanged.
const std::string* first_value(const std::vector<Pair>& pairs, std::string_view key) {
  for (const auto& p : pairs)
    if (p.key == key) return &p.value;
  return nullptr;
}

// The length test has to come first, because CRYPTO_memcmp reads the same number of bytes from
// both sides.
bool same_state(std::string_view got, std::string_view expected) {
  // The length is no secret (every token has 43 characters); the bytes are.
  return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// Works in one pass over the input, so the '&' of an entity it has just added is not escaped
// again. Input that already holds "&amp;" is treated as plain text and comes out as "&amp;amp;".
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Shown as an image from a data URI, where it is parsed as a document of its own; without the
// xmlns attribute it would not be drawn.
constexpr std::string_view LOGO_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 340 72" width="340" height="72">)"
    R"(<circle cx="36" cy="36" r="30" fill="none" stroke="#ff4615" stroke-width="6"/>)"
    R"(<path d="M20 36h8l6-14 8 28 6-14h8" fill="none" stroke="#f4f4f4" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(<text x="84" y="49" fill="#f4f4f4" font-family="Poppins, ui-sans-serif, system-ui, sans-serif" font-size="38" font-weight="700">Tavrin</text>)"
    R"(</svg>)";

// Passed to fmt::format as an argument and not as part of the format string, so its braces stay
// single. The --badge colour used here is not defined here; render_callback_page adds it in a
// separate rule for main.
constexpr std::string_view STYLE = R"(
:root { color-scheme: dark; font-family: Poppins, ui-sans-serif, system-ui, sans-serif;
  --bg: #050505; --line: rgba(128, 128, 128, 0.45); --text: #f4f4f4; --muted: #a4a4a4;
  --brand: #ff4615; --brand-hover: #ff3300; --success: #5d9113; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 24px;
  color: var(--text); background: radial-gradient(circle at 50% 0%, rgba(255, 70, 21, 0.16), transparent 55%), var(--bg); }
main { width: 100%; max-width: 520px; border: 1px solid var(--line); border-radius: 18px; padding: 26px; text-align: center; }
.brand-lockup img { max-width: 340px; width: 100%; height: auto; }
.badge { display: inline-block; margin-top: 18px; padding: 4px 12px; border-radius: 999px; color: #fff; font-size: 12px;
  font-weight: 800; background: var(--badge); }
.eyebrow { margin: 16px 0 0; font-size: 13px; text-transform: uppercase; font-weight: 700; letter-spacing: 0.12em; color: var(--muted); }
h1 { margin: 8px 0 0; font-size: clamp(30px, 6vw, 40px); }
.message { margin: 12px auto 0; max-width: 36rem; font-size: 15px; color: var(--muted); }
.actions { margin-top: 22px; }
button { background: var(--brand); border: 1px solid var(--brand); color: #fff; font: inherit; font-weight: 800;
  border-radius: 9px; padding: 10px 18px; cursor: pointer; }
button:hover { background: var(--brand-hover); border-color: var(--brand-hover); }
small { display: block; margin-top: 16px; font-size: 12px; color: #888; }
@media (max-height: 360px) { body { align-items: flex-start; } main { padding: 20px; } small { display: none; } }
)";

// A weight with no embedded file is left out, so with no fonts at all the result is empty and the
// page falls back to the system fonts named in STYLE. The doubled braces are literal ones, as the
// CSS is the format string here.
std::string font_faces() {
  std::string rules;
  for (int weight : {400, 500, 600, 700}) {
    const auto file = poppins_woff2(weight);
    if (file.empty()) continue;
    rules += fmt::format(
        "@font-face {{ font-family: \"Poppins\"; font-style: normal; font-weight: {}; font-display: swap; "
        "src: url(data:font/woff2;base64,{}) format(\"woff2\"); }}\n",
        weight, openssl::base64(std::string_view(reinterpret_cast<const char*>(file.data()), file.size())));
  }
  return rules;
}

}  // namespace

// The order of the checks decides which text is given. The state comes before everything else in
// the query, so a request with a wrong state learns nothing from its error or code. The error
// comes before the code, so a request that carries both fails.
std::expected<std::string, std::string> parse_callback_target(std::string_view target, std::string_view expected_state) {
  // A request target has no scheme or host, which parse_uri requires, so fixed ones are put in
  // front. The target is first brought into the form a browser would send: "/x/../callback"
  // becomes "/callback".
  const std::string absolute = "http://127.0.0.1" + net::browser_request_target(target);
  auto url = boost::urls::parse_uri(absolute);
  if (!url) return std::unexpected(std::string(INVALID_CALLBACK));
  // Compares the path without decoding it, so "/%63allback" is refused although it would decode to
  // the same name.
  if (url->encoded_path() != "/callback")
    return std::unexpected(std::string("Desktop authorization callback path was invalid."));
  // The query must still be encoded here, because form_pairs does the decoding after its split. A
  // fragment is not part of it: "code=C#frag" gives "C".
  const auto pairs = url->has_query() ? form_pairs(url->encoded_query()) : std::vector<Pair>{};
  const std::string* state = first_value(pairs, "state");
  if (state == nullptr || !same_state(*state, expected_state))
    return std::unexpected(std::string("Desktop authorization state did not match. Sign in again."));
  if (const std::string* error = first_value(pairs, "error")) {
    return std::unexpected(std::string(*error == "access_denied" ? "Desktop authorization was denied."
                                                                  : "Desktop authorization failed."));
  }
  // Only the presence of the key counts, so "code=" and a bare "code" both succeed with an empty
  // string.
  if (const std::string* code = first_value(pairs, "code")) return *code;
  return std::unexpected(std::string("Desktop authorization callback did not include a code."));
}

// Reads once and looks at nothing beyond the request line, so that line has to arrive whole in the
// first read. The caller must keep the connection and the text behind expected_state alive until
// the coroutine is done.
asio::awaitable<std::expected<std::string, std::string>> read_callback(asio::ip::tcp::socket& connection,
                                                                      std::string_view expected_state,
                                                                      std::chrono::milliseconds limit) {
  std::array<char, 8192> buffer{};
  // Captures by reference, so both the lambda and the buffer are named locals: they stay in this
  // coroutine's frame while the read is suspended.
  auto read_once = [&]() -> asio::awaitable<std::expected<std::size_t, std::string>> {
    boost::system::error_code ec;
    const std::size_t n =
        co_await connection.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // A browser that closes without sending anything is an empty request, not a read error.
    if (ec && ec != asio::error::eof) co_return std::unexpected(ec.message());
    co_return n;
  };
  // Index 0 is the read and index 1 the timer. A connection that stays silent for the whole limit
  // gets the same text as a malformed request.
  auto outcome = co_await runtime::race(read_once(), runtime::sleep(limit));
  if (outcome.index() == 1) co_return std::unexpected(std::string(INVALID_CALLBACK));
  auto got = std::get<0>(std::move(outcome));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // Covers only the bytes received. After an early close this is empty, finds no target below and
  // ends as an invalid callback.
  const std::string_view request(buffer.data(), *got);
  if (!is_valid_utf8(request)) co_return std::unexpected(std::string(INVALID_CALLBACK));
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The second run of non-blank characters.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // "GET /callback?code=C HTTP/1.1" gives "GET" and "/callback?code=C"; the method itself is not
  // checked. When the line runs out, the remaining pieces are empty.
  std::size_t i = 0;
  std::string_view pieces[2];
  for (int k = 0; k < 2; ++k) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    pieces[k] = line.substr(start, i - start);
  }
  if (pieces[1].empty()) co_return std::unexpected(std::string(INVALID_CALLBACK));
  co_return parse_callback_target(pieces[1], expected_state);
}

std::string render_callback_page(bool success, std::string_view message) {
  const std::string_view title = success ? "Login complete" : "Login could not complete";
  const std::string_view badge = success ? "Connected" : "Action needed";
  const std::string_view badge_bg = success ? "var(--success)" : "var(--brand)";
  const std::string_view eyebrow = success ? "Tavrin" : "Desktop auth";
  // The fonts, argument 7, are placed before the style, argument 1. The rule that sets --badge
  // follows them, and its braces are doubled because it is part of the format string. Only the
  // message is escaped, as the other texts are fixed here.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{0} — Tavrin</title>\n"
      "<style>\n{7}{1}main {{ --badge: {2}; }}\n</style>\n</head>\n<body>\n<main>\n"
      "<div class=\"brand-lockup\"><img src=\"data:image/svg+xml;base64,{3}\" alt=\"Tavrin\"></div>\n"
      "<span class=\"badge\">{4}</span>\n<p class=\"eyebrow\">{5}</p>\n<h1>{0}</h1>\n<p class=\"message\">{6}</p>\n"
      "<div class=\"actions\"><button type=\"button\" onclick=\"window.close()\">Close window</button></div>\n"
      "<small>If the window does not close automatically, close this tab and return to the desktop app.</small>\n"
      "</main>\n</body>\n</html>\n",
      title, STYLE, badge_bg, openssl::base64(LOGO_SVG), badge, eyebrow, html_escape(message), font_faces());
}

// The page is built first because the header needs its length, counted in bytes as HTTP requires.
// A failure is sent with status 400 but still carries the full page for the browser to show.
std::string callback_response(bool success, std::string_view message) {
  const std::string page = render_callback_page(success, message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      success ? 200 : 400, success ? "OK" : "Bad Request", page.size(), page);
}

asio::awaitable<void> write_callback_page(asio::ip::tcp::socket& connection, bool success, std::string_view message) {
  // The buffer only refers to this string, so it must stay in the coroutine's frame until the
  // write has finished.
  const std::string answer = callback_response(success, message);
  boost::system::error_code ec;
  co_await asio::async_write(connection, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  // Ends the answer for the browser but leaves the socket open for its owner to close. Passing the
  // error code keeps a connection that is already gone from throwing.
  connection.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace tavrin::auth
