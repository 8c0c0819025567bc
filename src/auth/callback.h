#pragma once

// The loopback end of the browser sign-in: the browser's one request to
// "http://127.0.0.1:{port}/callback?state=…&code=…", and the HTML page it gets back.

#include "json/utf8.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::auth {

inline constexpr std::string_view INVALID_CALLBACK = "Invalid desktop callback.";
// How long an accepted connection may stay silent before the sign-in gives up on it.
inline constexpr std::chrono::seconds CALLBACK_READ_LIMIT{60};

// The authorization code of a request target ("/callback?state=S&code=C"), or the text to show.
// The state is compared in constant time.
std::expected<std::string, std::string> parse_callback_target(std::string_view target, std::string_view expected_state);

// One read of at most 8192 bytes, within `limit`; then the target of its request line.
boost::asio::awaitable<std::expected<std::string, std::string>> read_callback(
    boost::asio::ip::tcp::socket& connection, std::string_view expected_state,
    std::chrono::milliseconds limit = CALLBACK_READ_LIMIT);

// The self-contained page (no outside resource); the message is HTML-escaped.
using json::is_valid_utf8;

std::string render_callback_page(bool success, std::string_view message);
// The whole HTTP/1.1 answer with the page.
std::string callback_response(bool success, std::string_view message);
// Writes the answer and shuts down the sending side; failures are ignored.
boost::asio::awaitable<void> write_callback_page(boost::asio::ip::tcp::socket& connection, bool success,
                                                 std::string_view message);

}  // namespace tavrin::auth
