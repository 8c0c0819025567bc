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
  std::unique_ptr<WsClient> connect(std::string url, WsOptions o) {
    auto r = rt_.block_on(WsClient::connect(std::move(url), std::move(o)));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
    return r && *r ? std::move(**r) : nullptr;
  }
  std::expected<WsEvent, WsError> next(WsClient& ws) {
    auto r = rt_.block_on([](WsClient& c) -> boost::asio::awaitable<std::expected<WsEvent, WsError>> {
      auto got = co_await runtime::with_timeout(20s, c.next());
      if (!got) co_return std::unexpected(WsError{WsError::Kind::Timeout, "test waited too long"});
      co_return std::move(*got);
    }(ws));
    return std::move(*r);
  }
  template <typename A>
  void run(A op) {
    auto r = rt_.block_on(std::move(op));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
  }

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
  auto pong = next(*ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WsEvent::Kind::Pong);
  EXPECT_EQ(pong->data, "from-client");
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

TEST_F(WsClientTest, AMessageOverTheLimitFailsTheConnection) {
  server_.script({WsStep::text(std::string(300 * 1024, 'a'))});
  auto ws = connect(server_.url("/m"), options());
  ASSERT_TRUE(ws);
  auto big = next(*ws);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, WsError::Kind::TooBig) << big.error().display();
}

TEST_F(WsClientTest, AnUntrustedCaIsRefused) {
  WsOptions o = options();
  o.extra_root_certificates.clear();
  auto r = rt_.block_on(WsClient::connect(server_.url("/m?ticket=SECRET"), o));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, WsError::Kind::Tls);
  EXPECT_EQ(r->error().text.find("SECRET"), std::string::npos);
}

TEST_F(WsClientTest, TheConnectTimeLimitCoversASilentPeer) {
  // Listening but never accepting: TCP connects, the TLS handshake gets no answer.
  boost::asio::io_context io;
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
