/*
 * Exercises the channel and permission tables directly, with no network or server. The expected
 * channel numbers follow from a new manager starting at 0x4000 and moving on by one with each
 * create that succeeds.
 */
#include "turn/client/binding.h"

#include <gtest/gtest.h>

namespace tavrin::turn::client {
namespace {

using runtime::SocketAddr;

SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(BindingManager, NumbersAreHandedOutInOrderPerTransportAddress) {
  binding::BindingManager m;
  EXPECT_EQ(m.find_by_number(0x4000), nullptr);
  EXPECT_EQ((*m.create(addr("10.0.0.1", 5000)))->channel_number, 0x4000);
  EXPECT_EQ((*m.create(addr("10.0.0.1", 5001)))->channel_number, 0x4001);
  EXPECT_EQ((*m.create(addr("10.0.0.2", 5000)))->channel_number, 0x4002);
  EXPECT_EQ(m.find_by_number(0x4001)->peer_address, addr("10.0.0.1", 5001));
  EXPECT_EQ(m.get_by_addr(addr("10.0.0.1", 5000))->bind_state, binding::ChannelBindState::Idle);
}

TEST(BindingManager, DeleteByAddrFreesTheNumber) {
  binding::BindingManager m;
  // Deleting an unknown address reports false and changes nothing.
  EXPECT_FALSE(m.delete_by_addr(addr("10.0.0.1", 5000)));
  (void)m.create(addr("10.0.0.1", 5000));
  EXPECT_TRUE(m.delete_by_addr(addr("10.0.0.1", 5000)));
  EXPECT_EQ(m.find_by_number(0x4000), nullptr);
  EXPECT_EQ(m.get_by_addr(addr("10.0.0.1", 5000)), nullptr);
}

TEST(BindingManager, WrapSkipsNumbersStillBoundAndFailsWhenNoneIsFree) {
  binding::BindingManager m;
  // Port 1000 + i receives 0x4000 + i, so port 5095 holds 0x4FFF and the next search wraps to
  // 0x4000.
  for (std::uint16_t i = 0; i < 4096; ++i) ASSERT_TRUE(m.create(addr("10.0.0.1", static_cast<std::uint16_t>(1000 + i))));
  EXPECT_EQ(m.find_by_number(0x4FFF)->peer_address, addr("10.0.0.1", 1000 + 4095));
  auto full = m.create(addr("10.0.0.9", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), error::Error::Kind::ErrNoAvailableConns);
  // The first peer still owns 0x4000; freeing 0x4005 makes that the next number given.
  ASSERT_TRUE(m.delete_by_addr(addr("10.0.0.1", 1005)));
  // The failed create left the search start at 0x4000, so this one steps over the five taken
  // numbers 0x4000 to 0x4004 before it reaches 0x4005.
  auto next = m.create(addr("10.0.0.9", 1));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->channel_number, 0x4005);
  EXPECT_EQ(m.find_by_number(0x4000)->peer_address, addr("10.0.0.1", 1000));
}

TEST(BindingManager, CreatingAgainForAnAddressGivesAFreshIdleBinding) {
  binding::BindingManager m;
  auto* first = *m.create(addr("10.0.0.1", 5000));
  first->bind_state = binding::ChannelBindState::Ready;
  // Both pointers refer to the same map node, so the Ready state set through the first is
  // overwritten with Idle here.
  auto* again = *m.create(addr("10.0.0.1", 5000));
  // The search starts after the last number given, so the address moves on to 0x4001 although its
  // own 0x4000 would have been allowed.
  EXPECT_EQ(again->channel_number, 0x4001);
  EXPECT_EQ(again->bind_state, binding::ChannelBindState::Idle);
  EXPECT_EQ(m.find_by_number(0x4000), nullptr);
}

TEST(PermissionMap, OnePermissionPerIpWhateverThePort) {
  permission::PermissionMap m;
  EXPECT_TRUE(m.addrs().empty());
  auto p = std::make_shared<permission::Permission>();
  m.insert(addr("10.0.0.1", 5000), p);
  // Inserted with port 5000 and found with port 6000: only the IP forms the key, and the same
  // shared object comes back.
  EXPECT_EQ(m.find(addr("10.0.0.1", 6000)), p);
  EXPECT_EQ(p->state(), permission::PermissionStatus::Idle);
  p->set_state(permission::PermissionStatus::Permitted);
  ASSERT_EQ(m.addrs().size(), 1u);
  // The port given to insert is not kept, so the address is rebuilt with port 0.
  EXPECT_EQ(m.addrs()[0], addr("10.0.0.1", 0));
  m.remove(addr("10.0.0.1", 1));
  EXPECT_EQ(m.find(addr("10.0.0.1", 5000)), nullptr);
}

}  // namespace
}  // namespace tavrin::turn::client
