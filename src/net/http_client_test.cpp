/*
 * Runs the real client against fake HTTP servers in the same process and checks both what the
 * caller gets and what the server saw. The fixture issues the server's certificate from a test CA,
 * and its client helper decides whether that CA is trusted. Most tests script a reply, send one
 * request through the blocking send helper, then look at the result; the refusal tests also check
 * that no request reached the server.
 */
#include "net/http_client.h"

#include "json/value.h"
#include "runtime/runtime.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// ca_ must stay declared before server_, whose certificate it issues during construction.
class HttpClientTest : public ::testing::Test {
 protected:
  // Two results are nested: block_on's own, expected to hold a value here, and the HTTP result
  // inside it, which is left for each test to judge.
  std::expected<HttpResponse, HttpError> send(const HttpClient& client, HttpRequest request) {
    auto r = rt_.block_on(client.send(std::move(request)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // With trust_ca false only the system roots remain, and they do not know the test CA. A null
  // limit means the client waits without end.
  HttpClient client(std::optional<std::chrono::milliseconds> limit = std::nullopt, bool trust_ca = true) {
    HttpClientOptions o;
    o.total_timeout = limit;
    if (trust_ca) o.extra_root_certificates = {ca_.certificate_pem()};
    return *HttpClient::build(std::move(o));
  }

  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeHttpServer server_{ca_.issue_localhost()};
  runtime::Runtime rt_;
};

TEST_F(HttpClientTest, HttpsWithTheTestCaCarriesHeadersAndBody) {
  // Scripted by path alone: the request adds ?a=1, which the server records apart as the query.
  server_.script("POST", "/api/x", FakeReply::json(201, R"({"ok":true})"));
  auto request = HttpRequest::post(server_.base_url() + "/api/x?a=1").json_body(R"({"k":"v"})");
  request.sensitive_header("Authorization", "Bearer tok");
  request.header("x-active-team-id", "team-1");
  auto reply = send(client(), std::move(request));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->status(), 201);
  EXPECT_EQ(reply->body(), R"({"ok":true})");
  EXPECT_EQ(reply->header("content-type"), "application/json");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/x");
  EXPECT_EQ(seen[0].query, "a=1");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("x-active-team-id"), "team-1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The port is part of the host header, as the server does not listen on the scheme's default
  // one.
  EXPECT_EQ(seen[0].header("host"), fmt::format("localhost:{}", server_.port()));
}

TEST_F(HttpClientTest, AnUntrustedCaIsRefused) {
  auto reply = send(client(std::nullopt, false), HttpRequest::get(server_.base_url() + "/x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpError::Kind::Tls);
  EXPECT_NE(reply.error().display().find("certificate verify failed"), std::string::npos) << reply.error().display();
  // The handshake fails before the request is written, so the server has nothing to record.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ACertificateForAnotherHostIsRefused) {
  // The CA is trusted here, so the chain holds and only the name in the certificate can cause the
  // refusal.
  testing::FakeHttpServer other(ca_.issue({"other.test"}, {}));
  auto reply = send(client(), HttpRequest::get(other.base_url() + "/x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpError::Kind::Tls);
  EXPECT_NE(reply.error().display().find("hostname mismatch"), std::string::npos) << reply.error().display();
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, AnAddressIsCheckedAgainstTheCertificatesAddresses) {
  // This certificate lists a name but no address, so connecting by address must fail even though
  // the same server would pass by name. The fixture's server is then reached by address
  // successfully, which shows that addresses are not refused as such.
  testing::FakeHttpServer by_name_only(ca_.issue({"localhost"}, {}));
  auto refused = send(client(), HttpRequest::get(fmt::format("https://127.0.0.1:{}/x", by_name_only.port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HttpError::Kind::Tls);

  server_.script("GET", "/x", FakeReply::text(200, "ok"));
  auto accepted = send(client(), HttpRequest::get(fmt::format("https://127.0.0.1:{}/x", server_.port())));
  ASSERT_TRUE(accepted) << accepted.error().display();
  // RFC 6066 §3: no literal address in SNI; a name is sent.
  EXPECT_FALSE(server_.requests().back().server_name);
  ASSERT_TRUE(send(client(), HttpRequest::get(server_.base_url() + "/x")));
  EXPECT_EQ(server_.requests().back().server_name, "localhost");
}

TEST_F(HttpClientTest, TheTotalTimeLimitCoversAStalledReply) {
  auto gate = std::make_shared<testing::Gate>();
  server_.script("GET", "/slow", FakeReply::text(200, "late").held_by(gate));
  auto reply = send(client(300ms), HttpRequest::get(server_.base_url() + "/slow?ticket=SECRET"));
  // Opened only after the client has returned, so the reply cannot have arrived in time and the
  // 300 ms limit must have ended the wait.
  gate->open();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is_timeout());
  // The request carried a query, yet the text stops at the path.
  EXPECT_EQ(reply.error().display(),
            fmt::format("error sending request for url ({}/slow): operation timed out", server_.base_url()));
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  FakeReply moved = FakeReply::text(302, "");
  moved.headers.emplace_back("Location", server_.base_url() + "/elsewhere");
  server_.script("GET", "/from", moved);
  auto request = HttpRequest::get(server_.base_url() + "/from");
  request.sensitive_header("Authorization", "Bearer tok");
  auto reply = send(client(), std::move(request));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 302);
  // A client that followed the Location header would have made a second request.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefused) {
  // The last value needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and be a valid "a".
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nX-Evil: 1"), std::string("a\0b", 3)}) {
    auto request = HttpRequest::get(server_.base_url() + "/x");
    request.header("x-active-team-id", bad);
    auto reply = send(client(), std::move(request));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "builder error: invalid header value");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ABodyThatIsNotJsonFailsToDecode) {
  // Three ways to fail: no JSON at all, an object that repeats a key, and an empty body. The
  // exchange itself succeeds each time, so the error comes from json() alone.
  for (const char* body : {"not json", R"({"a":1,"a":2})", ""}) {
    server_.script("GET", "/body", FakeReply::json(200, body));
    auto reply = send(client(), HttpRequest::get(server_.base_url() + "/body"));
    ASSERT_TRUE(reply);
    auto value = reply->json();
    ASSERT_FALSE(value) << body;
    EXPECT_EQ(value.error().display(), "error decoding response body");
  }
}

TEST_F(HttpClientTest, FailuresNeverShowTheQuery) {
  // A port that nothing listens on: the fake's port once it has stopped.
  std::uint16_t dead_port = 0;
  {
    // The inner scope destroys the server, leaving its port number with no listener.
    testing::FakeHttpServer gone;
    dead_port = gone.port();
  }
  auto reply = send(client(), HttpRequest::get(fmt::format("http://127.0.0.1:{}/p?token=SECRET", dead_port)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpError::Kind::Connect);
  EXPECT_EQ(reply.error().display().find("SECRET"), std::string::npos);
  // Checks that the address and path are still shown, so the test would not pass on an empty error
  // text.
  EXPECT_NE(reply.error().display().find(fmt::format("http://127.0.0.1:{}/p", dead_port)), std::string::npos);
}

TEST_F(HttpClientTest, PlainHttpWorks) {
  // Built without a certificate, this server speaks plain HTTP, which takes the client through the
  // branch with no TLS layer or handshake.
  testing::FakeHttpServer plain;
  plain.script("GET", "/x", FakeReply::text(200, "hi"));
  auto reply = send(client(), HttpRequest::get(plain.base_url() + "/x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hi");
}

TEST_F(HttpClientTest, AHandlerAnswersFromWhatItWasSent) {
  // The reply is computed from the recorded request, so "hi!" proves the body reached the server
  // intact.
  server_.handle("POST", "/echo", [](const testing::RecordedRequest& r) { return FakeReply::text(200, r.body + "!"); });
  auto reply = send(client(), HttpRequest::post(server_.base_url() + "/echo").json_body("hi"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hi!");
  EXPECT_EQ(server_.requests_to("/echo").size(), 1u);
}

// Needs no server, hence no fixture. The secret stands in both the query and a sensitive header:
// the query is cut, the header's value is replaced by a fixed word, and an ordinary header stays
// readable.
TEST(HttpRequest, DebugTextHidesSensitiveValuesAndTheQuery) {
  auto request = HttpRequest::get("https://h/p?token=SECRET");
  request.sensitive_header("Authorization", "Bearer SECRET");
  request.header("x-active-team-id", "t1");
  EXPECT_EQ(request.debug_text(), "GET https://h/p\nAuthorization: Sensitive\nx-active-team-id: t1");
}

}  // namespace
}  // namespace tavrin::net
