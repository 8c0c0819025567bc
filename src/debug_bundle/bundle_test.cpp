// Debug bundles: what redaction leaves of a bundle, the size limit, and the upload against a
// local HTTPS service with a test CA, for each way the service can answer.

#include "debug_bundle/bundle.h"

#include "app/version.h"
#include "runtime/runtime.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavrin::debug {

// Readable failures: the receipt or the error text.
void PrintTo(const std::expected<DebugSubmissionResult, std::string>& result, std::ostream* os) {
  *os << (result ? to_json(*result).dump() : "error \"" + result.error() + "\"");
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;

// Each row is a whole value before and after redaction; its label is printed when the row fails.
TEST(Redaction, Table) {
  struct Case {
    const char* what;
    json value;
    json redacted;
  };
  const std::vector<Case> cases = {
      {"secret names, any value, any case; others unchanged",
       {{"settings", {{"apiKey", 5}, {"AccessToken", {{"a", 1}}}, {"name", "x"}}}},
       {{"settings", {{"apiKey", "[redacted]"}, {"AccessToken", "[redacted]"}, {"name", "x"}}}}},
      {"whole names only",
       {{"access_token", "t"}, {"client_secret", "s"}, {"api_key", 1}, {"Authorization", nullptr}, {"token", {1}}},
       {{"access_token", "t"},
        {"client_secret", "s"},
        {"api_key", 1},
        {"Authorization", "[redacted]"},
        {"token", "[redacted]"}}},
      {"bearer marker: only the token",
       {{"h", "Authorization: Bearer abc.def next"}},
       {{"h", "Authorization: Bearer [redacted] next"}}},
      {"markers end at a comma",
       {{"m", "access_token=a,refresh_token=b"}},
       {{"m", "access_token=[redacted],refresh_token=[redacted]"}}},
      {"every occurrence, any case",
       {{"m", "ACCESS_TOKEN=a&x=1 access_token=b"}},
       {{"m", "ACCESS_TOKEN=[redacted]&x=1 access_token=[redacted]"}}},
      {"empty value, quote and apostrophe ends",
       {{"m", "passphrase= streamkey=\"k\" streamKey=v'"}},
       {{"m", "passphrase=[redacted] streamkey=[redacted]\"k\" streamKey=[redacted]'"}}},
      {"unicode white space ends a value",
       {{"m", "access_token=abc\u3000rest"}},
       {{"m", "access_token=[redacted]\u3000rest"}}},
      {"address without a scheme", {{"url", "h/ws/ROOM"}}, {{"url", "[redacted]"}}},
      {"address keeps its first segment", {{"url", "wss://h/ws/ROOM?x=1"}}, {{"url", "wss://h/ws/[redacted]"}}},
      {"address with an empty path", {{"uri", "https://h/"}}, {{"uri", "https://h"}}},
      {"address with one segment", {{"URL", "https://h/a"}}, {{"URL", "https://h/a/[redacted]"}}},
      {"address without a path", {{"url", "https://h?a=1"}}, {{"url", "https://h?a=1"}}},
      {"address elements of an array are no addresses", {{"url", {"https://h/a/b"}}}, {{"url", {"https://h/a/b"}}}},
      {"markers in what the address rule keeps",
       {{"url", "https://h?access_token=x&b=2"}},
       {{"url", "https://h?access_token=[redacted]&b=2"}}},
      {"user part of an address",
       {{"url", "https://me:pw@h/a/b"}, {"uri", "turn://u@h"}},
       {{"url", "https://[redacted]@h/a/[redacted]"}, {"uri", "turn://[redacted]@h"}}},
      {"an at sign after the host is no user part", {{"url", "https://h?to=a@b"}}, {{"url", "https://h?to=a@b"}}},
      {"numbers, booleans and null",
       {{"n", 1.5}, {"b", true}, {"z", nullptr}},
       {{"n", 1.5}, {"b", true}, {"z", nullptr}}},
  };
  // The empty key stands for the top level, where no field name applies.
  for (const auto& c : cases) EXPECT_EQ(redact_for_debug(c.value, ""), c.redacted) << c.what;
}

TEST(Bundle, IsStampedAndWrittenWithSortedKeys) {
  const auto text =
      prepare_bundle({{"zeta", 1}, {"appVersion", "9.9.9"}, {"app", "other"}, {"nested", {{"b", 1}, {"a", 2}}}});
  ASSERT_TRUE(text) << text.error();
  // The stamp wins over fields the payload brought along: "other" and "9.9.9" are gone. The keys
  // are sorted at each level, so the nested b and a change places too.
  EXPECT_EQ(*text, std::string(R"({"app":"tavrin","appName":"Tavrin","appVersion":")") + std::string(app::VERSION) +
                       R"(","arch":"x64","nested":{"a":2,"b":1},"platform":"linux","zeta":1})");
}

TEST(Bundle, MustBeAnObject) {
  // An empty array and null are refused like the scalars; neither passes for an empty object.
  for (const json& payload : {json::array(), json("text"), json(1), json(true), json(nullptr)}) {
    EXPECT_EQ(prepare_bundle(payload), std::unexpected(std::string("Debug bundle must be a JSON object."))) << payload;
  }
}

// A bundle whose text is `size` bytes long.
json bundle_of_size(std::size_t size) {
  // Measures the bundle with an empty pad, so the stamped fields are counted whatever their
  // length. Each x then adds exactly one byte, as it needs no escape: with 100 bare bytes, a size
  // of 150 takes 50 of them. The size must not be below the bare length, or the unsigned
  // subtraction wraps.
  const std::size_t bare = prepare_bundle({{"pad", ""}})->size();
  return {{"pad", std::string(size - bare, 'x')}};
}

TEST(Bundle, SizeLimit) {
  // The limit itself is still allowed; the first size refused is one byte more, and the message
  // gives both numbers.
  EXPECT_EQ(prepare_bundle(bundle_of_size(MAX_BUNDLE_BYTES))->size(), MAX_BUNDLE_BYTES);
  EXPECT_EQ(prepare_bundle(bundle_of_size(MAX_BUNDLE_BYTES + 1)),
            std::unexpected(std::string("Debug bundle is too large (5000001 bytes; maximum is 5000000).")));
}

// Uploads to a local HTTPS server whose certificate comes from the fixture's own CA, with that CA
// given to the client as an extra root.
class Upload : public ::testing::Test {
 protected:
  std::expected<DebugSubmissionResult, std::string> submit(json payload, std::chrono::milliseconds limit = 15s) {
    UploadSettings settings{
        .host = server_.base_url(), .extra_root_certificates = {ca_.certificate_pem()}, .time_limit = limit};
    // There are two layers: the outer one is the outcome of running the task, the inner one the
    // receipt or the error text of the upload.
    auto done = rt_.block_on(submit_debug_logs(std::move(payload), std::move(settings)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  // Must stay ahead of the server, whose initialiser asks this CA for its certificate.
  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeHttpServer server_{ca_.issue_localhost()};
  runtime::Runtime rt_;
};

TEST_F(Upload, TheServiceAnswers) {
  struct Case {
    FakeReply reply;
    std::expected<DebugSubmissionResult, std::string> result;
  };
  // One text for three kinds of bad reply: a missing field, a field of the wrong type, and a body
  // that is not JSON.
  const std::string invalid = "Invalid debug upload response: error decoding response body";
  // A receipt with "ok" false is still a receipt, and unknown fields such as "more" are ignored.
  // For an error status the body is appended to the text: an empty one leaves the text ending
  // after the colon, and the invalid byte 0xff comes out as U+FFFD.
  const std::vector<Case> cases = {
      {FakeReply::json(200, R"({"ok":true,"id":"s1","receivedAt":"t"})"), DebugSubmissionResult{true, "s1", "t", {}}},
      {FakeReply::json(201, R"({"ok":false,"id":"s2","receivedAt":"u","key":"k","more":1})"),
       DebugSubmissionResult{false, "s2", "u", "k"}},
      {FakeReply::text(500, ""),
       std::unexpected(std::string("Debug log upload failed with 500 Internal Server Error: "))},
      {FakeReply::text(413, "too big \xff"),
       std::unexpected(std::string("Debug log upload failed with 413 Payload Too Large: too big \uFFFD"))},
      {FakeReply::json(200, R"({"ok":true,"id":"s1"})"), std::unexpected(invalid)},
      {FakeReply::json(200, R"({"ok":"yes","id":"s1","receivedAt":"t"})"), std::unexpected(invalid)},
      {FakeReply::text(200, "<html>"), std::unexpected(invalid)},
  };
  for (const auto& c : cases) {
    // Drops the previous row's reply so that this row's answers. The list of received requests is
    // kept, as the count after the loop relies on it.
    server_.clear_scripts();
    server_.script("POST", "/v1/debug/logs", c.reply);
    // The payload carries a token so that the body received by the server can show it redacted.
    EXPECT_EQ(submit({{"token", "abc"}, {"log", "x"}}), c.result) << c.reply.status << " " << c.reply.body;
  }
  // One request per call: POST with the JSON type, the redacted and stamped bundle, no
  // credentials.
  const auto sent = server_.requests_to("/v1/debug/logs");
  // Equal counts also show that no upload was repeated after the 500 reply or an unreadable
  // receipt.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["token"], "[redacted]");
  EXPECT_EQ(body["app"], "tavrin");
  // The service sent no key here; the receipt still writes the field, as null.
  EXPECT_EQ(to_json(*cases[0].result).dump(), R"({"ok":true,"id":"s1","receivedAt":"t","key":null})");
}

TEST_F(Upload, AServiceThatDoesNotAnswerInTimeFails) {
  // The reply is held until the gate opens, so the 300 ms limit is certain to run out first.
  auto never = std::make_shared<testing::Gate>();
  server_.script("POST", "/v1/debug/logs", FakeReply::json(200, "{}").held_by(never));
  // The message names the full address, host and path, and gives the timeout as the cause.
  EXPECT_EQ(submit({{"a", 1}}, 300ms),
            std::unexpected(fmt::format("Unable to send debug logs: error sending request for url ({}/v1/debug/logs): "
                                        "operation timed out",
                                        server_.base_url())));
  // Lets the held reply go before the fixture's server is torn down.
  never->open();
}

TEST_F(Upload, TheHostsCertificateIsChecked) {
  // A server whose certificate no trusted root signed.
  testing::TestCa stranger = testing::TestCa::create("Stranger");
  testing::FakeHttpServer impostor{stranger.issue_localhost()};
  impostor.script("POST", "/v1/debug/logs", FakeReply::json(200, R"({"ok":true,"id":"s1","receivedAt":"t"})"));
  // The client trusts the fixture's CA but not the one that signed the impostor's certificate,
  // although the host name is right.
  UploadSettings settings{.host = impostor.base_url(), .extra_root_certificates = {ca_.certificate_pem()}};
  auto done = rt_.block_on(submit_debug_logs({{"a", 1}}, std::move(settings)));
  ASSERT_TRUE(done);
  // The task itself ran to its end; it is the upload inside that failed.
  ASSERT_FALSE(*done);
  EXPECT_TRUE(done->error().starts_with("Unable to send debug logs: ")) << done->error();
  // The connection is refused before the request goes out, so nothing of the bundle reaches the
  // impostor, though it had a good receipt ready.
  EXPECT_TRUE(impostor.requests_to("/v1/debug/logs").empty());
}

TEST_F(Upload, ABundleOfTheLimitIsSentAndOneByteMoreIsNot) {
  server_.script("POST", "/v1/debug/logs", FakeReply::json(200, R"({"ok":true,"id":"big","receivedAt":"t"})"));
  // A failure becomes an empty receipt here, so the comparison fails on the id and no missing
  // value is read.
  EXPECT_EQ(submit(bundle_of_size(MAX_BUNDLE_BYTES)).value_or(DebugSubmissionResult{}).id, "big");
  EXPECT_FALSE(submit(bundle_of_size(MAX_BUNDLE_BYTES + 1)));
  // Still one request: the larger bundle was refused before the server was contacted.
  ASSERT_EQ(server_.requests_to("/v1/debug/logs").size(), 1u);
  // The body arrives with exactly the size that was checked, so nothing is added between the check
  // and the upload.
  EXPECT_EQ(server_.requests_to("/v1/debug/logs")[0].body.size(), MAX_BUNDLE_BYTES);
}

}  // namespace
}  // namespace tavrin::debug
