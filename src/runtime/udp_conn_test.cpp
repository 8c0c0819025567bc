/*
 * Covers address parsing and UdpConn over real loopback sockets. The coroutines return a text that
 * is either the payload or the reason for failure, so each test compares one string and a mismatch
 * explains itself. The tests run them on a multi-worker runtime, with block_on() for steps in
 * sequence and spawn() for a receive that must wait while the socket is closed.
 */
#include "runtime/udp_conn.h"

#include "runtime/race.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

#include <array>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Port 0 gives each socket a free port, so the tests need no fixed one.
const SocketAddr loopback{boost::asio::ip::make_address("127.0.0.1"), 0};

// Sends from a to b and checks the size sent, the source address seen by b and the bytes received.
boost::asio::awaitable<std::string> echo_once(std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) {
  const std::array<std::uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
  auto sent = co_await a->send_to(hello, *b->local_addr());
  if (!sent || *sent != hello.size()) co_return "send failed";
  std::array<std::uint8_t, 64> buf{};
  auto got = co_await b->recv_from(buf);
  if (!got) co_return got.error().display();
  if (got->second != *a->local_addr()) co_return "wrong source " + got->second.to_string();
  // Takes just the received length; the rest of the 64-byte buffer is still zeros.
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->first));
}

TEST(SocketAddr, ParsesTheFormsItWrites) {
  struct Case {
    const char* text;
    const char* parsed;  // null: refused
  } cases[] = {
      {"203.0.113.5:3478", "203.0.113.5:3478"},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"224.0.0.251:05353", "224.0.0.251:5353"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:8x", nullptr},
      {"2001:db8::1:3478", nullptr},
      {"[1.2.3.4]:3478", nullptr},
      {"[ff02::fb]5353", nullptr},
      {"host.example:3478", nullptr},
  };
  // The text is compared after printing it again, so "05353" is expected back as "5353".
  for (const auto& c : cases) {
    const auto a = SocketAddr::parse(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->to_string(), c.parsed);
    }
  }
}

TEST(UdpConn, DatagramOverLoopbackCarriesItsSource) {
  Runtime rt(test::test_options());
  auto a = UdpConn::bind(rt.executor(), loopback);
  auto b = UdpConn::bind(rt.executor(), loopback);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->local_addr()->port, 0);
  EXPECT_EQ(rt.block_on(echo_once(*a, *b)), "hello");
}

boost::asio::awaitable<std::string> recv_error(std::shared_ptr<UdpConn> c) {
  std::array<std::uint8_t, 16> buf{};
  auto r = co_await c->recv(buf);
  // debug() puts the error kind into the text, so the test can check the kind as well as the
  // message.
  co_return r ? std::string("data") : r.error().debug();
}

boost::asio::awaitable<std::string> timed_out_then_usable(std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) {
  std::array<std::uint8_t, 16> buf{};
  // Nobody has sent to b yet, so the receive can end only through the timeout. The echo that
  // follows uses the same sockets and would fail if the cancelled receive had closed b or
  // swallowed the datagram.
  auto r = co_await with_timeout(5ms, b->recv_from(buf));
  if (r) co_return "no timeout";
  co_return co_await echo_once(a, b);
}

TEST(UdpConn, CancelledRecvLeavesItUsableAndCloseEndsAWaitingRecv) {
  Runtime rt(test::test_options());
  auto a = *UdpConn::bind(rt.executor(), loopback);
  auto b = *UdpConn::bind(rt.executor(), loopback);
  EXPECT_EQ(rt.block_on(timed_out_then_usable(a, b)), "hello");

  auto waiting = rt.spawn(recv_error(b));
  // The receive should be waiting before the close; otherwise it would fail at its entry check and
  // the test would not show that a close ends a pending one.
  ASSERT_TRUE(test::wait_until_parked(1));
  EXPECT_TRUE(rt.block_on(b->close()));
  EXPECT_EQ(std::move(waiting).blocking_join(), "Io(ConnectionAborted(\"connection closed\"))");
  // There are two layers: the outer result is that of block_on(), the inner one that of close(),
  // which must fail the second time.
  auto again = rt.block_on(b->close());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(UdpConn, BindFailureIsAnIoError) {
  Runtime rt(test::test_options());
  auto a = *UdpConn::bind(rt.executor(), loopback);
  // The first socket is still open and holds the port the system gave it, so binding to its exact
  // address must fail.
  auto taken = UdpConn::bind(rt.executor(), *a->local_addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().io_error().kind, IoErrorKind::AddrInUse);
}

}  // namespace
}  // namespace tavrin::runtime
