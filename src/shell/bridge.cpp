/*
 * Builds and checks the text that passes between a page and the core. The injected script's invoke
 * posts a JSON text with key, command and arguments; read_call holds it against the view's address
 * and the run's key and returns a Call or a refusal. ok_reply and error_reply write the text that
 * settles invoke's promise, and event_script writes the dispatch call that runs the page's
 * listeners. The C++ functions keep no state, so the caller must give bridge_script and read_call
 * the same key.
 */
#include "shell/bridge.h"

#include "json/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <random>

namespace tavrin::shell {

bool is_app_uri(std::string_view uri) noexcept {
  if (!uri.starts_with(ORIGIN)) return false;
  const std::string_view rest = uri.substr(ORIGIN.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string app_path(std::string_view uri) {
  std::string_view rest = uri.substr(ORIGIN.size());
  if (rest.empty() || rest[0] != '/') return "/" + std::string(rest);
  return std::string(rest);
}

std::string make_run_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // A failed open or a short read both end here, and all 16 bytes are then drawn anew.
  if (!random) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  std::string key;
  // Padded to two digits, so that a byte of 10 gives "0a" and the key keeps its length of 32.
  for (std::uint8_t b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

// The text is a format string: a brace of the script is written twice, and a single one would be
// taken for a placeholder. The key and the attribute go in as JSON literals, quoted and escaped,
// while the handler's name goes in bare and must be a valid property name. In the script, dispatch
// walks a copy of the listeners, so one that adds or removes others does not disturb the round.
std::string bridge_script(std::string_view key) {
  return fmt::format(R"JS((() => {{
  const key = {key};
  const handler = window.webkit.messageHandlers.{handler};
  // Held from the start: a page script that replaces them later, or gives Object.prototype a
  // toJSON, never sees the message that carries the key.
  const stringify = JSON.stringify;
  const post = handler.postMessage.bind(handler);
  const bare = Object.create.bind(Object, null);
  const listeners = new Map();
  let nextId = 1;
  const api = Object.freeze({{
    invoke(cmd, args = {{}}) {{
      const message = bare();
      message.key = key;
      message.cmd = String(cmd);
      message.args = args;
      return post(stringify(message)).then((text) => {{
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      }});
    }},
    listen(event, handler) {{
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    }},
    unlisten(event, id) {{
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    }},
    dispatch(event, payload) {{
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const [id, fn] of [...forEvent]) {{
        try {{ fn({{ event, id, payload }}); }} catch (e) {{ console.error(e); }}
      }}
    }},
  }});
  Object.defineProperty(window, '__TAVRIN__', {{ value: api, writable: false, configurable: false }});
  // Window drag regions: a primary press on the marked element itself (not on a child, so the
  // controls inside stay clickable) moves the window, a double press toggles maximise. The shell
  // gates both like any other command, so a window granted neither stays put.
  window.addEventListener('mousedown', (e) => {{
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element) || !target.hasAttribute({drag_attr})) return;
    if (e.detail !== 1 && e.detail !== 2) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    api.invoke(cmd).catch(() => {{}});
  }});
}})();
)JS",
                     fmt::arg("key", nlohmann::json(std::string(key)).dump()), fmt::arg("handler", MESSAGE_HANDLER),
                     fmt::arg("drag_attr", nlohmann::json(std::string(DRAG_REGION_ATTRIBUTE)).dump()));
}

// Scans once without recursion, so the depth of the text costs no stack. It does not validate:
// kinds of bracket are not matched with each other.
std::size_t nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is text, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above 0 keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return deepest;
}

// A repeated key is judged last, since its answer needs the command's name and is owed just to a
// message with the right key.
std::expected<Call, std::string> read_call(std::string_view message, std::string_view view_uri, std::string_view key) {
  if (!is_app_uri(view_uri)) return std::unexpected("invocation refused: the page is not the application's own");
  // Both checked before parsing: a huge call would hold the main loop, and copying or freeing a
  // deep one recurses once per level.
  if (message.size() > MAX_CALL_BYTES) {
    return std::unexpected(fmt::format("invocation refused: the call is larger than {} bytes", MAX_CALL_BYTES));
  }
  // The message object is itself one level, hence the 1 added: with a limit of 128 for the
  // arguments, 129 levels pass and 130 are refused.
  if (nesting_depth(message) > MAX_CALL_NESTING + 1) {
    return std::unexpected(
        fmt::format("invocation refused: the arguments are nested deeper than {} levels", MAX_CALL_NESTING));
  }
  std::optional<json::RepeatedKey> repeated;
  auto read = json::parse(message, repeated, MAX_CALL_NESTING + 1);
  if (!read || !read->is_object()) return std::unexpected("invocation refused: malformed message");
  nlohmann::json& parsed = *read;
  const auto k = parsed.find("key");
  // The type is tested first because get_ref throws on a value that is not a string.
  if (k == parsed.end() || !k->is_string() || k->get_ref<const std::string&>() != key) {
    return std::unexpected("invocation refused: the page is not the application's own");
  }
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::unexpected("invocation refused: malformed message");
  Call call{cmd->get<std::string>(), nlohmann::json::object()};
  // Missing and null arguments both leave the empty object set above.
  if (const auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invocation refused: malformed message");
    call.args = std::move(*args);
  }
  if (repeated) {
    // A path that begins with "args" lies inside the arguments and becomes the command's own
    // error; any other repeat spoils the message as a whole.
    if (repeated->path.empty() || repeated->path.front() != "args") {
      return std::unexpected("invocation refused: malformed message");
    }
    // Without "args" in front, the error names the argument as the command knows it, such as
    // `devices`.
    repeated->path.erase(repeated->path.begin());
    call.args_failure = json::repeated_arg_failure(call.command, *repeated);
  }
  return call;
}

// The replace handler puts a substitute character for invalid UTF-8, where the default would throw
// and leave the promise without this reply.
std::string ok_reply(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_reply(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", std::string(text)}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace);
}

// Name and payload are written as JSON literals, so quotes inside them cannot end the call. The
// leading test makes the script do nothing in a page without the bridge.
std::string event_script(std::string_view event, const nlohmann::json& payload) {
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format("window.__TAVRIN__ && window.__TAVRIN__.dispatch({}, {});", dump(std::string(event)),
                     dump(payload));
}

// The payload is dumped as it is, since turning it into a plain json value would sort its keys.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format("window.__TAVRIN__ && window.__TAVRIN__.dispatch({}, {});",
                     nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tavrin::shell
