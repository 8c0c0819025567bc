// The injected script run in a bare JavaScriptCore context, with a message handler of the test's
// own, against a page that replaces what the script could rely on.

#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace tavrin::shell {
namespace {

struct Context {
  Context() : js(jsc_context_new()) {}
  ~Context() { g_object_unref(js); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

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

TEST(BridgeScript, APageThatReplacesStringifyPostMessageOrToJsonNeverSeesTheKey) {
  const std::string key = make_run_key();
  Context c;
  ASSERT_EQ(c.eval(R"(
    var window = globalThis;
    var sent = [];
    window.webkit = { messageHandlers: { tavrin: {
      postMessage(text) { sent.push(text); return Promise.resolve('{"ok":true,"value":7}'); } } } };
    'ready')"),
            "ready");
  ASSERT_EQ(c.eval(bridge_script(key) + "; typeof window.__TAVRIN__.invoke"), "function");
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
  EXPECT_EQ(seen.find(key), std::string::npos) << seen;
  EXPECT_EQ(seen.find("key"), std::string::npos) << seen;
  const std::string message = c.eval("sent[0]");
  auto call = read_call(message, "tavrin://localhost/", key);
  ASSERT_TRUE(call) << message;
  EXPECT_EQ(call->command, "get_logs");
  EXPECT_EQ(call->args, (nlohmann::json{{"a", 1}}));
}

}  // namespace
}  // namespace tavrin::shell
