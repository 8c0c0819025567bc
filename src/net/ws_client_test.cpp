/*
 * Drives the client against a scripted local TLS server: echo, pings, both directions of closing,
 * silence, oversized messages, refused certificates and the connect limit. The fixture turns
 * coroutines into blocking calls through its runtime, so the tests read top to bottom. Where a
 * script is used, it is set before connect(), because the server's steps can begin as soon as the
 * connection is up. What the server saw is checked through its connection records, with a wait
 * where the data may still be on its way.
 */
#include "net/ws_client.h"

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "tests/support/fake_ws_server.h"
#include "tests/support/test_ca.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;
using testing::WsStep;

class WsClientTest : public ::testing::Test {
 protected:
  WsOptions options() {
    WsOptions o;
    o.extra_root_certificates = {ca_.certificate_pem()};
    o.headers = {{"Authorization", "Bearer ticket-1", true}};
    return o;
  }
  // r tells whether the runtime finished the coroutine, *r whether the connection was made. Gives
  // null on failure, so callers assert the pointer before they use it.
  std::unique_ptr<WsClient> connect(std::string url, WsOptions o) {
    auto r = rt_.block_on(WsClient::connect(std::move(url), std::move(o)));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
    return r && *r ? std::move(**r) : nullptr;
  }
  std::expected<WsEvent, WsError> next(WsClient& ws, std::chrono::milliseconds limit = 20s) {
    // The lambda takes parameters instead of captures: parameters live in the coroutine's frame,
    // captures in the lambda object.
    auto r = rt_.block_on(
        [](WsClient& c, std::chrono::milliseconds wait) -> boost::asio::awaitable<std::expected<WsEvent, WsError>> {
          auto got = co_await runtime::with_timeout(wait, c.next());
          // The same kind as the client's own idle timeout, so a test that has to tell them apart
          // compares the text.
          if (!got) co_return std::unexpected(WsError{WsError::Kind::Timeout, "test waited too long"});
          co_return std::move(*got);
        }(ws, limit));
    return std::move(*r);
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper only; the
  // calling test goes on.
  template <typename A>
  void run(A op) {
    auto r = rt_.block_on(std::move(op));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
  }

  // The order matters: server_ takes its certificate from ca_, and rt_, declared last, is
  // destroyed before the server.
  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeWsServer server_{ca_.issue_localhost()};
  runtime::Runtime rt_;
};

TEST_F(WsClientTest, TextAndBinaryEchoOverWssWithTheUpgradeHeaders) {
  auto ws = connect(server_.url("/media?x=1"), options());
  ASSERT_TRUE(ws);
  run(ws->send_text(R"({"op":"hello"})"));
  run(ws->send_binary({0x00, 0x01, 0xff}));
  auto text = next(*ws);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->kind, WsEvent::Kind::Text);
  EXPECT_EQ(text->data, R"({"op":"hello"})");
  auto binary = next(*ws);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, WsEvent::Kind::Binary);
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end as an empty string.
  EXPECT_EQ(binary->data, std::string("\x00\x01\xff", 3));

  const auto conns = server_.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].upgrade.path, "/media");
  EXPECT_EQ(conns[0].upgrade.header("authorization"), "Bearer ticket-1");
}

TEST_F(WsClientTest, PingsAreAnsweredBothWays) {
  server_.script({WsStep::ping("from-server")});
  auto ws = connect(server_.url("/m"), options());
  ASSERT_TRUE(ws);
  run(ws->ping("from-client"));
  // The server's ping is answered inside the client's read and gives no event, so the first event
  // is the pong to our own ping.
  auto pong = next(*ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WsEvent::Kind::Pong);
  EXPECT_EQ(pong->data, "from-client");
  // The pong reaches the server at its own time, so its record is waited for and then compared.
  EXPECT_TRUE(server_.wait_until([](const auto& c) { return !c.empty() && !c[0].pongs.empty(); }));
  EXPECT_EQ(server_.connections()[0].pongs, std::vector<std::string>{"from-server"});
}

TEST_F(WsClientTest, CloseFromEitherSide) {
  auto ws = connect(server_.url("/m"), options());
  ASSERT_TRUE(ws);
  run(ws->close(1000, "bye"));
  auto closed = next(*ws);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->kind, WsEvent::Kind::Closed);
  EXPECT_TRUE(server_.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
  EXPECT_EQ(server_.connections()[0].close_code, 1000);
  // Closed was the last event: the sender is gone and the queue is empty, so this fails at once
  // instead of waiting out the limit.
  EXPECT_FALSE(next(*ws));

  server_.script({WsStep::close(4001, "go away")});
  auto ws2 = connect(server_.url("/m"), options());
  ASSERT_TRUE(ws2);
  auto by_server = next(*ws2);
  ASSERT_TRUE(by_server);
  EXPECT_EQ(by_server->kind, WsEvent::Kind::Closed);
  EXPECT_EQ(by_server->close_code, 4001);
  EXPECT_EQ(by_server->data, "go away");
}

// Both halves depend on ended_after_close: the dropped connection gives a read or close error,
// which counts as a normal end because a close frame came before it.
TEST_F(WsClientTest, ACloseHandshakeEndedByATcpCloseWithoutTlsShutdownIsANormalClose) {
  // Started by the server.
  server_.script({WsStep::close_then_drop(4002)});
  auto by_server = connect(server_.url("/m"), options());
  ASSERT_TRUE(by_server);
  auto closed = next(*by_server);
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->kind, WsEvent::Kind::Closed);
  EXPECT_EQ(closed->close_code, 4002);

  // Started by us.
  server_.script({WsStep::answer_close_then_drop(1000)});
  auto by_us = connect(server_.url("/m"), options());
  ASSERT_TRUE(by_us);
  run(by_us->close(1000, "bye"));
  auto answered = next(*by_us);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->kind, WsEvent::Kind::Closed);
  EXPECT_EQ(answered->close_code, 1000);
}

TEST_F(WsClientTest, APeerSilentPastTheIdleLimitFailsAndALiveQuietOneStays) {
  WsOptions short_idle = options();
  short_idle.idle_timeout = 1000ms;
  server_.script({WsStep::stall()});
  auto silent = connect(server_.url("/m"), short_idle);
  ASSERT_TRUE(silent);
  auto ended = next(*silent);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, WsError::Kind::Timeout) << ended.error().display();
  // The helper's 20 s limit would also give Kind::Timeout; the text proves that the client's own
  // idle limit fired.
  EXPECT_NE(ended.error().display().find("the peer went silent"), std::string::npos) << ended.error().display();

  // Sends nothing but answers the keep-alive pings: idle limits pass with nothing but pongs.
  server_.script({});
  auto quiet = connect(server_.url("/m"), short_idle);
  ASSERT_TRUE(quiet);
  // 2500 ms spans two idle limits of 1000 ms. Pings go out after about 500 ms of silence, so the
  // connection lasts this long only if the pongs count as life.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  std::size_t pongs = 0;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto event = next(*quiet, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (!event) {
      // The loop normally ends here, when the remaining time runs out in the helper. Another text
      // would mean that the client failed the connection.
      EXPECT_EQ(event.error().display(), "test waited too long");
      break;
    }
    ASSERT_EQ(event->kind, WsEvent::Kind::Pong);
    ++pongs;
  }
  // Asks for one pong, not an exact number, since that depends on timing.
  EXPECT_GE(pongs, 1u);
  run(quiet->send_text("still here"));
  auto echo = next(*quiet);
  while (echo && echo->kind == WsEvent::Kind::Pong) echo = next(*quiet);
  ASSERT_TRUE(echo) << echo.error().display();
  EXPECT_EQ(echo->data, "still here");
}

TEST_F(WsClientTest, AMessageOverTheLimitFailsTheConnection) {
  // 300 * 1024 is 307200 bytes, over the default limit of 262144.
  server_.script({WsStep::text(std::string(300 * 1024, 'a'))});
  auto ws = connect(server_.url("/m"), options());
  ASSERT_TRUE(ws);
  auto big = next(*ws);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, WsError::Kind::TooBig) << big.error().display();
}

TEST_F(WsClientTest, AnUntrustedCaIsRefused) {
  WsOptions o = options();
  // Leaves only the system roots, which do not include the test's own authority.
  o.extra_root_certificates.clear();
  auto r = rt_.block_on(WsClient::connect(server_.url("/m?ticket=SECRET"), o));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, WsError::Kind::Tls);
  // The address carries a ticket in its query, which the error text must not repeat.
  EXPECT_EQ(r->error().text.find("SECRET"), std::string::npos);
}

TEST_F(WsClientTest, TheConnectTimeLimitCoversASilentPeer) {
  // Listening but never accepting: TCP connects, the TLS handshake gets no answer.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The kernel completes TCP connections for a
  // listening socket even when accept is never called, so the client gets as far as its TLS hello.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  WsOptions o = options();
  o.connect_timeout = 300ms;
  auto r = rt_.block_on(WsClient::connect(fmt::format("wss://localhost:{}/m", silent.local_endpoint().port()), o));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, WsError::Kind::Timeout);
}

}  // namespace
}  // namespace tavrin::net
