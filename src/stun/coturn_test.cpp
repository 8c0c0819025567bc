// A Binding request to a real coturn that this test starts on loopback.

#include "tests/support/coturn.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "stun/fingerprint.h"
#include "stun/message.h"
#include "stun/xor_address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::stun {
namespace {

using namespace std::chrono_literals;
using runtime::SocketAddr;

const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

struct Answer {
  std::optional<Message> response;
  std::vector<TransactionId> sent;  // every request's id: a late answer to an earlier one counts
};

// Sends Binding requests until one is answered, for at most about 5 s: coturn needs a moment to
// open its socket, and until then the kernel answers with port-unreachable, which the next send
// or receive on our socket reports as an error.
boost::asio::awaitable<Answer> binding(std::shared_ptr<runtime::UdpConn> conn, SocketAddr server) {
  Answer out;
  std::array<std::uint8_t, 1500> buf{};
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto req = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, Fingerprint{});
    if (!req) co_return out;
    out.sent.push_back(req->transaction_id());
    if (!co_await conn->send_to(req->raw(), server)) {
      (void)co_await runtime::sleep(100ms);
      continue;
    }
    auto got = co_await runtime::with_timeout(100ms, conn->recv_from(buf));
    if (!got || !*got) {
      (void)co_await runtime::sleep(20ms);
      continue;
    }
    auto [n, from] = **got;
    if (from != server) continue;
    auto msg = Message::decode(std::span(buf.data(), n));
    if (msg && std::ranges::find(out.sent, msg->transaction_id()) != out.sent.end()) {
      out.response = std::move(*msg);
      co_return out;
    }
  }
  co_return out;
}

TEST(StunCoturn, BindingRequestDecodesTheMappedAddress) {
  test::Coturn coturn({"--stun-only"});
  ASSERT_TRUE(coturn.ready()) << "turnserver could not be started (scripts/install-deps installs coturn)";
  runtime::Runtime rt;
  auto conn = runtime::UdpConn::bind(rt.executor(), {LOOPBACK, 0});
  ASSERT_TRUE(conn);
  auto answer = rt.block_on(binding(*conn, {LOOPBACK, coturn.port()}));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->response) << "no answer from coturn; its log:\n" << coturn.log();
  const Message& m = *answer->response;
  EXPECT_EQ(m.type(), BINDING_SUCCESS);
  XorMappedAddress mapped;
  ASSERT_TRUE(mapped.get_from(m));
  EXPECT_EQ(mapped.ip, LOOPBACK);
  EXPECT_EQ(mapped.port, (*conn)->local_addr()->port);
  if (m.contains(ATTR_FINGERPRINT)) {
    EXPECT_TRUE(Fingerprint::check(m));
  }
}

}  // namespace
}  // namespace tavrin::stun
