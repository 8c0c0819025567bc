#include "vnet/virtual_net.h"

#include "runtime/runtime.h"
#include "tests/support/runtime_test.h"

#include <gtest/gtest.h>

namespace tavrin::vnet {
namespace {

namespace ip = boost::asio::ip;
using runtime::SocketAddr;

boost::asio::awaitable<std::string> echo_once(std::shared_ptr<VirtualNet> a, std::shared_ptr<VirtualNet> b) {
  auto server = b->bind_udp({ip::make_address("0.0.0.0"), 3478});
  auto client = a->bind_udp({ip::make_address("0.0.0.0"), 0});
  if (!server || !client) co_return "bind failed";
  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto to = co_await a->resolve("stun.test:3478", true);
  if (!to) co_return "resolve failed";
  (void)co_await (*client)->send_to(ping, *to);
  std::array<std::uint8_t, 16> buf{};
  auto got = co_await (*server)->recv_from(buf);
  if (!got) co_return "server recv failed";
  if (got->second.ip.to_string() != "192.0.2.1") co_return "wrong source " + got->second.to_string();
  (void)co_await (*server)->send_to(std::span(buf.data(), got->first), got->second);
  auto back = co_await (*client)->recv_from(buf);
  if (!back) co_return "client recv failed";
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(back->first)) + " from " +
      back->second.to_string();
}

TEST(VirtualNet, EchoBetweenTwoHosts) {
  runtime::Runtime rt(runtime::test::test_options());
  auto router = std::make_shared<Router>();
  auto a = std::make_shared<VirtualNet>(router, one_interface("eth0", {"192.0.2.1"}),
                                        std::map<std::string, std::vector<ip::address>>{
                                            {"stun.test", {ip::make_address("192.0.2.2")}}});
  auto b = std::make_shared<VirtualNet>(router, one_interface("eth0", {"192.0.2.2"}));
  EXPECT_EQ(rt.block_on(echo_once(a, b)), "ping from 192.0.2.2:3478");
  EXPECT_EQ(router->delivered(), 2u);
}

boost::asio::awaitable<bool> close_ends_recv(std::shared_ptr<runtime::PacketConn> c) {
  std::array<std::uint8_t, 4> buf{};
  auto r = co_await c->recv_from(buf);
  co_return !r && r.error().io_error().kind == runtime::IoErrorKind::ConnectionAborted;
}

TEST(VirtualNet, PortsAddressesAndClose) {
  runtime::Runtime rt(runtime::test::test_options());
  auto router = std::make_shared<Router>();
  VirtualNet a(router, one_interface("eth0", {"192.0.2.1", "fd00::1"}));
  auto first = a.bind_udp({ip::make_address("192.0.2.1"), 5000});
  ASSERT_TRUE(first);
  EXPECT_EQ(a.bind_udp({ip::make_address("192.0.2.1"), 5000}).error().io_error().kind,
            runtime::IoErrorKind::AddrInUse);
  EXPECT_EQ(a.bind_udp({ip::make_address("192.0.2.9"), 0}).error().io_error().kind,
            runtime::IoErrorKind::AddrNotAvailable);
  auto v6 = a.bind_udp({ip::make_address("::"), 0});
  ASSERT_TRUE(v6);
  EXPECT_NE((*v6)->local_addr()->port, 0);
  auto waiting = rt.spawn(close_ends_recv(*first));
  ASSERT_TRUE(runtime::test::wait_until_parked(2));  // the datagram queue and the close token
  ASSERT_TRUE(rt.block_on((*first)->close()));
  EXPECT_EQ(std::move(waiting).blocking_join(), true);
  EXPECT_TRUE(a.bind_udp({ip::make_address("192.0.2.1"), 5000}));  // released by close
  EXPECT_FALSE(rt.block_on(a.resolve("fd00::1", true)).value().has_value());
  EXPECT_EQ(rt.block_on(a.resolve("[fd00::1]:9", false)).value()->to_string(), "[fd00::1]:9");
}

}  // namespace
}  // namespace tavrin::vnet
