/*
 * Checks how TURN attributes are written into and read from STUN messages. Values are compared as
 * raw bytes where the wire format matters, and through a full decode where addresses must survive
 * a round trip. The remaining tests make reads fail and check that the object read into keeps what
 * it held before.
 */
#include "turn/proto/channum.h"
#include "turn/proto/data.h"
#include "turn/proto/lifetime.h"
#include "turn/proto/peeraddr.h"
#include "turn/proto/relayaddr.h"
#include "turn/proto/reqtrans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavrin::turn::proto {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Bytes = std::vector<std::uint8_t>;

stun::Message fresh() {
  return *stun::Message::build(stun::TransactionIdSetter::random(),
                               stun::MessageType(stun::Method::Allocate, stun::MessageClass::Request));
}

// An absent attribute and one with an empty value both come back as an empty vector; the tests
// here expect non-empty values, so a missing attribute still fails the comparison.
Bytes value_of(const stun::Message& m, stun::AttrType t) {
  auto v = m.get(t);
  return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

TEST(TurnAttributes, WireValues) {
  auto m = fresh();
  ASSERT_TRUE(reqtrans::RequestedTransport().add_to(m));
  ASSERT_TRUE(channum::ChannelNumber(0x4001).add_to(m));
  // The cast is needed because 600.9s is a floating-point duration, which does not convert
  // implicitly to whole nanoseconds. On the wire only full seconds remain: 600 is 0x0258.
  ASSERT_TRUE(lifetime::Lifetime(std::chrono::duration_cast<std::chrono::nanoseconds>(600.9s)).add_to(m));
  ASSERT_TRUE(data::Data(Bytes{1, 2, 3, 4, 5}).add_to(m));
  // 0x11 is 17, the IP protocol number of UDP; the other three bytes are reserved and zero.
  EXPECT_EQ(value_of(m, stun::ATTR_REQUESTED_TRANSPORT), (Bytes{0x11, 0x00, 0x00, 0x00}));
  EXPECT_EQ(value_of(m, stun::ATTR_CHANNEL_NUMBER), (Bytes{0x40, 0x01, 0x00, 0x00}));
  EXPECT_EQ(value_of(m, stun::ATTR_LIFETIME), (Bytes{0x00, 0x00, 0x02, 0x58}));
  // The value comes back with its 5 bytes although it takes up 8 in the message: the attribute's
  // length field does not count padding.
  EXPECT_EQ(value_of(m, stun::ATTR_DATA), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.length() % 4, 0u);  // DATA padded by the codec
}

TEST(TurnAttributes, LifetimeRead) {
  auto m = fresh();
  lifetime::Lifetime l(5s);
  EXPECT_EQ(l.get_from(m), std::unexpected(stun::Error::Kind::AttributeNotFound));
  // One byte short of the 4 that a lifetime needs. The generic add() accepts it, so the size check
  // under test is the one in get_from.
  const std::uint8_t three[] = {0x00, 0x02, 0x58};
  ASSERT_TRUE(m.add(stun::ATTR_LIFETIME, three));
  EXPECT_EQ(l.get_from(m), std::unexpected(stun::Error::Kind::AttributeSizeInvalid));
  // Still the initial value after both failures, the missing attribute and the wrong size.
  EXPECT_EQ(l.duration, 5s);

  auto ok = fresh();
  const std::uint8_t four[] = {0x00, 0x00, 0x02, 0x58};
  ASSERT_TRUE(ok.add(stun::ATTR_LIFETIME, four));
  ASSERT_TRUE(l.get_from(ok));
  EXPECT_EQ(l.duration, 600s);
}

// IPv4 and IPv6 both run because the XOR differs: an IPv6 address is also mixed with the
// transaction id, which the decoded message must therefore carry over.
TEST(TurnAttributes, XorAddressesRoundTripUnderTheirOwnTypes) {
  for (const char* ip : {"203.0.113.5", "2001:db8::7"}) {
    auto m = fresh();
    ASSERT_TRUE(peeraddr::PeerAddress(make_address(ip), 50000).add_to(m));
    // The relayed address is written through the mapped-address class under another type code. Its
    // port differs from the peer's, so a getter that read the wrong attribute would be noticed.
    stun::XorMappedAddress as_relayed(make_address(ip), 40000);
    ASSERT_TRUE(as_relayed.add_to_as(m, stun::ATTR_XOR_RELAYED_ADDRESS));
    auto back = stun::Message::decode(m.raw());
    ASSERT_TRUE(back);
    peeraddr::PeerAddress peer;
    relayaddr::RelayedAddress relayed;
    ASSERT_TRUE(peer.get_from(*back));
    ASSERT_TRUE(relayed.get_from(*back));
    EXPECT_EQ(peer.ip, make_address(ip));
    EXPECT_EQ(peer.port, 50000);
    EXPECT_EQ(relayed.ip, make_address(ip));
    EXPECT_EQ(relayed.port, 40000);
    // The plain XOR-MAPPED-ADDRESS getter does not see them.
    stun::XorMappedAddress mapped;
    EXPECT_EQ(mapped.get_from(*back), std::unexpected(stun::Error::Kind::AttributeNotFound));
  }
}

// Callers may preset a default and read over it: a missing attribute is reported as an error and
// leaves the preset in place.
TEST(TurnAttributes, FailedReadsKeepThePreviousValue) {
  auto m = fresh();
  peeraddr::PeerAddress peer(make_address("192.0.2.9"), 9);
  EXPECT_FALSE(peer.get_from(m));
  EXPECT_EQ(peer.ip, make_address("192.0.2.9"));
  data::Data d(Bytes{7});
  EXPECT_EQ(d.get_from(m), std::unexpected(stun::Error::Kind::AttributeNotFound));
  EXPECT_EQ(d.bytes, Bytes{7});
}

}  // namespace
}  // namespace tavrin::turn::proto
