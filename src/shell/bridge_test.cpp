/*
 * Checks the C++ side of the bridge without a web view. Messages are written as JSON text and
 * given to read_call with an address and a key, and the resulting Call or refusal is compared.
 * Refusals, replies and event scripts are compared as whole texts, so a change of wording or key
 * order in the bridge shows up here.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

using nlohmann::json;

// The addresses with ".evil.example" and ":8080" contain all of ORIGIN, and just the character
// after it tells them from the application's own.
TEST(Bridge, AppOrigin) {
  const std::pair<std::string_view, bool> cases[] = {
      {"tavrin://localhost", true},          {"tavrin://localhost/", true},
      {"tavrin://localhost/settings?x", true}, {"tavrin://localhost#a", true},
      {"tavrin://localhost.evil.example/", false}, {"tavrin://localhost:8080/", false},
      {"https://localhost/", false},          {"tavrin://other/", false},
      {"", false},                            {"about:blank", false},
  };
  for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_uri(uri), app) << uri;
  EXPECT_EQ(app_path("tavrin://localhost"), "/");
  EXPECT_EQ(app_path("tavrin://localhost?a"), "/?a");
  EXPECT_EQ(app_path("tavrin://localhost/pipelines/x?y#z"), "/pipelines/x?y#z");
}

TEST(Bridge, CallsAcceptedOnlyFromTheAppPageWithTheRunKey) {
  const std::string key = make_run_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, make_run_key());
  const std::string page = "tavrin://localhost/index.html";
  // dump writes the keys sorted, so "args" comes first here; read_call finds members by name and
  // does not depend on their order.
  const std::string good = json{{"key", key}, {"cmd", "get_logs"}, {"args", {{"a", 1}}}}.dump();

  auto call = read_call(good, page, key);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "get_logs");
  EXPECT_EQ(call->args, (json{{"a", 1}}));
  EXPECT_EQ(read_call(json{{"key", key}, {"cmd", "x"}}.dump(), page, key)->args, json::object());

  // A foreign address, a wrong key and a missing key share one text, so the answer does not tell
  // which check failed.
  const std::string refused = "invocation refused: the page is not the application's own";
  EXPECT_EQ(read_call(good, "https://example.com/", key).error(), refused);
  EXPECT_EQ(read_call(good, "tavrin://localhost.example/", key).error(), refused);
  std::string wrong_key = key;
  // Swaps the first digit for one that surely differs and keeps the length, so the refusal rests
  // on the contents.
  wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';  // one character off
  EXPECT_EQ(read_call(json{{"key", wrong_key}, {"cmd", "x"}}.dump(), page, key).error(), refused);
  EXPECT_EQ(read_call(json{{"cmd", "x"}}.dump(), page, key).error(), refused);
  // In turn: no JSON, no object, no command, a command that is not a string, arguments that are
  // not an object. The last three carry the right key, or the key's refusal would come first.
  for (const std::string& bad : {std::string("not json"), std::string("[1]"), json{{"key", key}}.dump(),
                                 json{{"key", key}, {"cmd", 5}}.dump(),
                                 json{{"key", key}, {"cmd", "x"}, {"args", "text"}}.dump()}) {
    EXPECT_EQ(read_call(bad, page, key).error(), "invocation refused: malformed message") << bad;
  }
}

TEST(Bridge, ARepeatedKeyIsRefusedNeverReadAsItsLastValue) {
  const std::string key = make_run_key();
  const std::string page = "tavrin://localhost/";
  // Joined by hand, because a json object cannot hold the same key twice.
  const auto message = [&](std::string_view rest) { return R"({"key":")" + key + "\"," + std::string(rest) + "}"; };
  // The first error names `devices`, the argument that holds the repeat, and then the repeated
  // field `id` deep inside it. In the last case `b` stands in two separate objects, which is no
  // repeat.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {message(R"("cmd":"apply_virtual_devices","args":{"devices":[{"id":"a","name":"n","id":"b"}]})"),
       "invalid args `devices` for command `apply_virtual_devices`: duplicate field `id`"},
      {message(R"("cmd":"get_logs","args":{"limit":1,"limit":2})"),
       "invalid args `limit` for command `get_logs`: duplicate field `limit`"},
      {message(R"("cmd":"get_logs","args":{"a":{"b":1},"c":{"b":2}})"), std::nullopt},
  };
  for (const auto& [text, failure] : cases) {
    // A repeat inside the arguments still gives a Call, with the error in args_failure.
    const auto call = read_call(text, page, key);
    ASSERT_TRUE(call) << text;
    EXPECT_EQ(call->args_failure, failure) << text;
  }
  // The right key comes last in the third message, so a reader that simply took the last value
  // would let it in.
  for (const std::string& bad :
       {message(R"("cmd":"get_logs","cmd":"clear_logs")"), message(R"("cmd":"x","args":{},"args":{"a":1})"),
        R"({"key":"x","key":")" + key + R"(","cmd":"x"})"}) {
    EXPECT_EQ(read_call(bad, page, key).error(), "invocation refused: malformed message") << bad;
  }
}

TEST(Bridge, CallsTooLargeOrTooDeepAreRefusedBeforeParsing) {
  const std::string key = make_run_key();
  const std::string page = "tavrin://localhost/";
  // Puts the value under "v", two levels down: inside the message object and the arguments object.
  auto with_args = [&](const std::string& args) {
    return R"({"key":")" + key + R"(","cmd":"x","args":{"v":)" + args + "}}";
  };
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The arguments object is one level; its value fills the rest.
  EXPECT_TRUE(read_call(with_args(nested(MAX_CALL_NESTING - 1)), page, key));
  const std::string deep = "invocation refused: the arguments are nested deeper than 128 levels";
  // 128 levels and the two objects around them make 130, one more than the 129 allowed. The
  // million levels must be turned away by the scan, before a recursive step could meet them.
  for (const std::size_t levels : {MAX_CALL_NESTING, std::size_t{1'000'000}}) {
    EXPECT_EQ(read_call(with_args(nested(levels)), page, key).error(), deep) << levels;
  }
  // Brackets inside strings are text, not nesting.
  const auto text = read_call(with_args('"' + nested(500) + "\\\"[\""), page, key);
  ASSERT_TRUE(text);
  // 500 opening and 500 closing brackets, then a quote and one more bracket; the backslash before
  // the quote is gone after parsing.
  EXPECT_EQ(text->args["v"].get<std::string>().size(), 1002u);

  // The string alone has MAX_CALL_BYTES characters, so the members around it take the message over
  // the limit.
  const std::string big = with_args('"' + std::string(MAX_CALL_BYTES, 'a') + '"');
  EXPECT_EQ(read_call(big, page, key).error(), "invocation refused: the call is larger than 16777216 bytes");
  // The object, the array and the inner object make 3; the brackets in "b" are text.
  EXPECT_EQ(nesting_depth(R"({"a":[{}],"b":"]]]"})"), 3u);
}

TEST(Bridge, ScriptsAndReplies) {
  const std::string script = bridge_script("k3y");
  EXPECT_NE(script.find("const key = \"k3y\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.tavrin"), std::string::npos);
  EXPECT_EQ(ok_reply(json{{"x", 1}}), R"({"ok":true,"value":{"x":1}})");
  // The ordered overload takes nothing but an ordered_json, so nullptr goes to the plain one and
  // becomes JSON null.
  EXPECT_EQ(ok_reply(nullptr), R"({"ok":true,"value":null})");
  // Sorted keys put "error" before "ok"; the script reads both by name.
  EXPECT_EQ(error_reply("Command x not found"), R"({"error":"Command x not found","ok":false})");
  EXPECT_EQ(event_script("audio://state", json{{"kind", "stopped"}}),
            R"(window.__TAVRIN__ && window.__TAVRIN__.dispatch("audio://state", {"kind":"stopped"});)");
  // A payload whose key order is part of its form keeps it.
  nlohmann::ordered_json ordered;
  // Inserted against the alphabet on purpose of the check: a sorting json would write "errorCode"
  // first.
  ordered["phase"] = "signed_out";
  ordered["errorCode"] = nullptr;
  EXPECT_EQ(event_script("auth://status_changed", ordered),
            R"(window.__TAVRIN__ && window.__TAVRIN__.dispatch("auth://status_changed", {"phase":"signed_out","errorCode":null});)");
  // A payload cannot close the script's string or call.
  EXPECT_EQ(event_script("e", json("\");alert(1);//")),
            R"(window.__TAVRIN__ && window.__TAVRIN__.dispatch("e", "\");alert(1);//");)");
}

}  // namespace
}  // namespace tavrin::shell
