/*
 * Pins the wire bytes of both message kinds and the exact error text for malformed input, calling
 * encode and decode directly.
 */
#include "rtc/datachannel/dcep.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::dcep {
namespace {

// Priority 256 must appear as 01 00 and reliability 3 as 00 00 00 03, so a swapped byte order
// would show.
TEST(Dcep, OpenHasTheRfc8832Layout) {
  const Open open{ChannelType::PartialReliableRexmitUnordered, 256, 3, "ctrl", "p"};
  const std::vector<std::uint8_t> wire = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04,
                                          0x00, 0x01, 'c',  't',  'r',  'l',  'p'};
  EXPECT_EQ(encode(open), wire);
  auto back = decode(wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<Open>(*back), open);
  EXPECT_TRUE(unordered(open.channel_type));
}

TEST(Dcep, AckIsOneByte) {
  EXPECT_EQ(encode(Ack{}), std::vector<std::uint8_t>{0x02});
  EXPECT_TRUE(std::holds_alternative<Ack>(*decode(std::vector<std::uint8_t>{0x02})));
}

TEST(Dcep, MalformedMessagesAreNamed) {
  struct Case {
    std::vector<std::uint8_t> wire;
    std::string error;
  };
  // The rows follow the order of decode's checks. The last claims a 9-byte label but carries one
  // byte: 12 + 9 exceeds 13.
  const Case cases[] = {
      {{}, "short DCEP message"},
      {{0x07}, "unknown DCEP message type 7"},
      {{0x03, 0x00, 0x00}, "short DCEP message"},
      {{0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown DCEP channel type 5"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'}, "DCEP open: label and protocol exceed the message"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::rtc::dcep
