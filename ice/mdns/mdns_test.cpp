/*
 * Tests for the generated host name, the creation modes, the wire form and the label limit. The
 * wire tests feed encoder output straight into parse_message, so they need no network.
 */
#include "ice/mdns/mdns.h"

#include "logs/capture.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace tavrin::ice::mdns {
namespace {

TEST(Mdns, HostNameIsAVersionFourUuid) {
  const auto a = generate_multicast_dns_name();
  // A 36-character UUID plus the 6 characters of ".local"; index 14 holds the version digit.
  ASSERT_EQ(a.size(), 42u);
  EXPECT_EQ(a.substr(36), ".local");
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, generate_multicast_dns_name());
}

TEST(Mdns, DisabledLooksAtNothingAndBadDestinationsFail) {
  auto off = create_multicast_dns(MulticastDnsMode::Disabled, "x.local", "not an address");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  // In turn: no address at all, a missing port, a port above 65535, and no colon between bracket
  // and port.
  for (const char* dest : {"not an address", "224.0.0.251", "224.0.0.251:99999", "[ff02::fb]5353"}) {
    auto bad = create_multicast_dns(MulticastDnsMode::QueryOnly, "x.local", dest);
    ASSERT_FALSE(bad) << dest;
    EXPECT_EQ(bad.error().kind(), error::Error::Kind::ParseIp) << dest;
  }
}

TEST(Mdns, WireFormRoundTrips) {
  const auto q = parse_message(encode_question("Host-1.local").value());
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->response);
  ASSERT_EQ(q->questions.size(), 1u);
  // The capital H went in and a small h comes out, since parse_message folds case.
  EXPECT_EQ(q->questions[0], "host-1.local");
  const auto a = parse_message(encode_answer("host-1.local", boost::asio::ip::make_address("192.0.2.7")).value());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->response);
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].second.to_string(), "192.0.2.7");
  // A compression pointer that points at itself ends the read instead of looping.
  const std::vector<std::uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The pointer stands at byte 12 and leads to byte 12.
  EXPECT_FALSE(parse_message(loop));
}

TEST(Mdns, ANameWithALabelOver63BytesIsRefusedNotCut) {
  // Exactly 63 bytes is the last length accepted; 64 below is the first refused.
  const std::string longest = std::string(63, 'a') + ".local";
  const auto q = parse_message(encode_question(longest).value());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions.at(0), longest);
  const std::string too_long = std::string(64, 'a') + ".local";
  const auto refused = encode_question(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "mDNS name has a label longer than 63 bytes: " + too_long);
  // The long label comes second here, which shows that the check goes beyond the first label.
  EXPECT_FALSE(encode_answer("x." + too_long, boost::asio::ip::make_address("192.0.2.7")));

  runtime::Runtime rt;
  const auto made = rt.block_on([&]() -> boost::asio::awaitable<bool> {
    co_return MdnsConn::server({boost::asio::ip::make_address("224.0.0.251"), 5353}, {too_long}).has_value();
  }());
  // The outer value is block_on's result, the inner one whether server() succeeded.
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

}  // namespace
}  // namespace tavrin::ice::mdns
