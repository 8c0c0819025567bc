// The injected script run in a bare JavaScriptCore context, with a message handler of the test's
// own, against a page that replaces what the script could rely on.

#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace tavrin::shell {
namespace {

// Owns one reference to the context, and copying is off because a second destructor would release
// it again. Globals last from one eval to the next, which the tests use to build up a page.
struct Context {
  Context() : js(jsc_context_new()) {}
  ~Context() { g_object_unref(js); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Gives the result as text, or "threw: " and the message. The exception is cleared so that the
  // next eval does not report it again.
  std::string eval(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(js, script.c_str(), static_cast<gssize>(script.size()));
    std::string text;
    if (JSCException* e = jsc_context_get_exception(js)) {
      text = std::string("threw: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(js);
    } else {
      char* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    g_object_unref(value);
    return text;
  }

  JSCContext* js;
};

// The order matters: first the page's working handler, then the bridge, which takes hold of
// stringify and postMessage as it loads, and then the page's replacements.
TEST(BridgeScript, APageThatReplacesStringifyPostMessageOrToJsonNeverSeesTheKey) {
  const std::string key = make_run_key();
  Context c;
  // The bare context has no window or addEventListener, both of which the script uses while
  // loading. The closing 'ready' gives the assertion a value that shows the set-up ran through.
  ASSERT_EQ(c.eval(R"(
    var window = globalThis;
    var sent = [];
    var presses = [];
    window.addEventListener = (type, fn) => type === 'mousedown' && presses.push(fn);
    window.webkit = { messageHandlers: { tavrin: {
      postMessage(text) { sent.push(text); return Promise.resolve('{"ok":true,"value":7}'); } } } };
    'ready')"),
            "ready");
  ASSERT_EQ(c.eval(bridge_script(key) + "; typeof window.__TAVRIN__.invoke"), "function");
  // The result "1" means that the text went out through the original postMessage. toJSON is
  // deleted again so that later evals are not affected.
  ASSERT_EQ(c.eval(R"(
    var seen = [];
    JSON.stringify = function (v) { seen.push(v); return '{}'; };
    window.webkit.messageHandlers.tavrin.postMessage = function (t) { seen.push(t); return Promise.resolve('{}'); };
    Object.prototype.toJSON = function () { seen.push(this); return this; };
    Object.create = function () { seen.push('create'); return {}; };
    window.__TAVRIN__.invoke('get_logs', { a: 1 });
    delete Object.prototype.toJSON;
    sent.length)"),
            "1");
  // What the page's own functions were given: texts as they are, objects by their keys.
  const std::string seen = c.eval("seen.map((v) => typeof v === 'string' ? v : Object.keys(v).join(',')).join(';')");
  // The list holds "a" here: the arguments are an ordinary object and inherit the page's toJSON,
  // while the message around them has no prototype and does not.
  EXPECT_EQ(seen.find(key), std::string::npos) << seen;
  // Objects are listed by their property names, so a captured message would show up by its "key"
  // even though its value is not printed.
  EXPECT_EQ(seen.find("key"), std::string::npos) << seen;
  const std::string message = c.eval("sent[0]");
  auto call = read_call(message, "tavrin://localhost/", key);
  ASSERT_TRUE(call) << message;
  EXPECT_EQ(call->command, "get_logs");
  EXPECT_EQ(call->args, (nlohmann::json{{"a", 1}}));
}

// A primary press on a drag region itself asks to move the window, a double press to toggle
// maximise; presses on what lies inside it, or with another button, ask nothing.
TEST(BridgeScript, PressesOnADragRegionMoveOrMaximiseTheWindow) {
  const std::string key = make_run_key();
  Context c;
  // The script tests `instanceof Element` and asks hasAttribute, so the page brings a small class
  // with both; `marked` decides whether it counts as a drag region.
  ASSERT_EQ(c.eval(R"(
    var window = globalThis;
    var sent = [];
    var presses = [];
    window.addEventListener = (type, fn) => type === 'mousedown' && presses.push(fn);
    class Element {
      constructor(marked) { this.marked = marked; }
      hasAttribute(name) { return this.marked && name === 'data-corvane-drag-region'; }
    }
    window.webkit = { messageHandlers: { tavrin: {
      postMessage(text) { sent.push(text); return Promise.resolve('{"ok":true,"value":null}'); } } } };
    'ready')"),
            "ready");
  ASSERT_EQ(c.eval(bridge_script(key) + "; presses.length"), "1");
  // Each event with the command it should send, an empty text meaning none. A third press in a row
  // (detail 3) sends nothing, so a triple press does not toggle twice.
  const char* const cases[][2] = {
      {"{ button: 0, detail: 1, target: new Element(true) }", "plugin:window|start_dragging"},
      {"{ button: 0, detail: 2, target: new Element(true) }", "plugin:window|internal_toggle_maximize"},
      {"{ button: 0, detail: 3, target: new Element(true) }", ""},
      {"{ button: 0, detail: 1, target: new Element(false) }", ""},
      {"{ button: 1, detail: 1, target: new Element(true) }", ""},
  };
  for (const auto& [event, command] : cases) {
    // Clears `sent` and `prevented` for each case, then calls the captured listener directly.
    // "1,true" means one message sent and the default action stopped.
    const std::string sent = c.eval(std::string("sent = []; var prevented = false; presses[0](Object.assign(") + event +
                                    ", { preventDefault() { prevented = true; } })); sent.length + ',' + prevented");
    // An ignored press must also keep its default action, hence false for `prevented`.
    if (*command == '\0') {
      EXPECT_EQ(sent, "0,false") << event;
      continue;
    }
    EXPECT_EQ(sent, "1,true") << event;
    // Read back through read_call, which shows that a press sends a complete message with the
    // run's key.
    auto call = read_call(c.eval("sent[0]"), "tavrin://localhost/", key);
    ASSERT_TRUE(call) << event;
    EXPECT_EQ(call->command, command) << event;
  }
}

}  // namespace
}  // namespace tavrin::shell
