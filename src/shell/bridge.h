#pragma once

// The page side of the core bridge and the checks on what reaches the core. No GTK here: the
// application object wires these to the web views.
//
// The script injected into the top frame of application pages defines window.__TAVRIN__ with
// invoke(cmd, args) -> Promise (rejected with the error's plain text), listen(event, handler) ->
// id, unlisten(event, id) and the dispatch that events arrive through; it also turns presses on
// drag regions (DRAG_REGION_ATTRIBUTE) into window moves and maximise toggles. Each call carries the
// run's key, which only that script holds; the core also checks the address of the view it came
// from, so a page of any other origin, or a frame inside a page, cannot reach the commands.

#include "json/parse.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell {

inline constexpr std::string_view SCHEME = "tavrin";
inline constexpr std::string_view ORIGIN = "tavrin://localhost";
// The script message handler's name: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view MESSAGE_HANDLER = "tavrin";

// The attribute that marks an element of a page as a window drag region.
inline constexpr std::string_view DRAG_REGION_ATTRIBUTE = "data-corvane-drag-region";

// The application's own pages: ORIGIN alone or followed by a path, query or fragment.
bool is_app_uri(std::string_view uri) noexcept;
// The path (with query and fragment) of an application page's address, "/" for the bare origin.
std::string app_path(std::string_view uri);

// A fresh random key for this run (32 hex digits from the system's random source).
std::string make_run_key();

// The injected script, holding `key`.
std::string bridge_script(std::string_view key);

struct Call {
  std::string command;
  nlohmann::json args;  // an object; {} when the page gave none
  // Set when a key is repeated inside the arguments: the command's argument error, answered in
  // place of running the command (once the caller's right to it has been checked).
  std::optional<std::string> args_failure{};
};

// The largest call a page may send, and the deepest nesting of its arguments (the strict
// reader's own limit).
inline constexpr std::size_t MAX_CALL_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_CALL_NESTING = json::MAX_NESTING;

// The deepest nesting of arrays and objects in JSON text (brackets inside strings not counted).
std::size_t nesting_depth(std::string_view text) noexcept;

// Reads one message of the page. `view_uri` is the sending view's current address. Refuses a
// view outside the application's origin, a message larger than MAX_CALL_BYTES or whose
// arguments nest deeper than MAX_CALL_NESTING, a message without the run's key, and a message
// that is not {key, cmd, args?} as the script sends it (a key of its own repeated included).
std::expected<Call, std::string> read_call(std::string_view message, std::string_view view_uri, std::string_view key);

// The reply the script turns into a resolved or rejected promise.
std::string ok_reply(const nlohmann::json& value);
// The same for a value whose object keys keep their insertion order.
template <std::same_as<nlohmann::ordered_json> J>
std::string ok_reply(const J& value) {
  return nlohmann::ordered_json{{"ok", true}, {"value", value}}.dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
}
std::string error_reply(std::string_view text);

// The script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);
// The same for a payload whose key order is part of its form.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace tavrin::shell
