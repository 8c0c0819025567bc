/*
 * Checks the body readers against replies built in memory, with no server involved. Two tables put
 * a body, or a status and a body, next to the expected result and print the body when a row fails.
 * Single tests cover the fallback text and the display form of the stream error.
 */
#include "auth/protocol_error.h"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

net::HttpResponse reply(std::uint16_t status, std::string body) { return net::HttpResponse(status, {}, std::move(body)); }

// A wrong type or a repeated key inside the error object loses all of it, while unknown keys such
// as "extra" and "other" are passed over.
TEST(ProtocolError, ReaderTable) {
  struct Case {
    const char* body;
    ProtocolError expected;
  } cases[] = {
      {"{}", {}},
      {R"({"error":null})", {}},
      {"not json", {}},
      {R"({"error":{"retryable":null}})", {}},
      {R"({"error":{"code":5}})", {}},
      {R"({"error":{"code":"A","code":"B"}})", {}},
      {R"({"error":{"code":"REAUTH_REQUIRED"}})", {"REAUTH_REQUIRED", std::nullopt, false}},
      {R"({"error":{"code":"X","message":"M","retryable":true,"extra":1},"other":2})", {"X", "M", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_protocol_error(reply(400, c.body)), c.expected) << c.body;
}

TEST(ProtocolError, MessageOrFallback) {
  EXPECT_EQ(protocol_message(reply(400, R"({"error":{"message":"M"}})"), "F"), "M");
  EXPECT_EQ(protocol_message(reply(400, R"({"error":{"code":"C"}})"), "F"), "F");
}

// The 401 row repeats the "error" key and expects "B", the later one, where read_protocol_error
// would give the empty error. The 599 row has no reason phrase, and the 500 row shows the body
// overruling the status.
TEST(ProtocolError, TtsFailureTable) {
  struct Case {
    std::uint16_t status;
    const char* body;
    TtsTicketFailure expected;
  } cases[] = {
      {400, R"({"error":{"message":"M","retryable":true}})", {"M", true}},
      {400, R"({"message":"M"})", {"M", false}},
      {400, R"({"error":{"message":5},"message":"M"})", {"Ctx (400 Bad Request)", false}},
      {503, "", {"Ctx (503 Service Unavailable)", true}},
      {409, "not json", {"Ctx (409 Conflict)", true}},
      {404, "{}", {"Ctx (404 Not Found)", false}},
      {429, "[]", {"Ctx (429 Too Many Requests)", true}},
      {599, "", {"Ctx (599 <unknown status code>)", true}},
      {500, R"({"error":{"retryable":false}})", {"Ctx (500 Internal Server Error)", false}},
      {401, R"({"error":{"message":"A"},"error":{"message":"B"}})", {"B", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(tts_http_failure(reply(c.status, c.body), "Ctx"), c.expected) << c.body;
}

TEST(ProtocolError, ApiResponseErrorIsAStreamError) {
  const auto e = api_response_error(reply(404, ""), "Could not load TTS events.");
  EXPECT_EQ(e.display(), "audio stream error: Could not load TTS events. (404 Not Found)");
}

}  // namespace
}  // namespace tavrin::auth
