/*
 * Exercises ChannelData with hand-written byte buffers: first the quick recognition test, then
 * parsing with its errors, then building. The encode test feeds its output back into decode, so
 * the two must agree on where data ends and padding begins.
 */
#include "turn/proto/chandata.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::turn::proto::chandata {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChannelData, IsChannelData) {
  struct Case {
    const char* name;
    Bytes buf;
    bool want;
  };
  // The cases sit on the edges of each condition: a buffer one byte below the header size, first
  // bytes just outside 0x40-0x4F, and a length larger than what follows. The last one announces 1
  // byte with 6 present and passes.
  const Case cases[] = {
      {"3 bytes", {0x40, 0x00, 0x00}, false},
      {"channel 0x4000, no data", {0x40, 0x00, 0x00, 0x00}, true},
      {"first byte 0x50", {0x50, 0x00, 0x00, 0x00}, false},
      {"first byte 0x3F", {0x3F, 0xFF, 0x00, 0x00}, false},
      {"length 8 with 4 present", {0x40, 0x01, 0x00, 0x08, 1, 2, 3, 4}, false},
      {"trailing bytes pass", {0x4F, 0xFF, 0x00, 0x01, 9, 0, 0, 0, 7, 7}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_channel_data(c.buf), c.want) << c.name;
}

TEST(ChannelData, Decode) {
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<error::Error::Kind> error;
    std::uint16_t number;
    Bytes data;
  };
  // The first two cases differ only in their padding and must give the same 5 bytes.
  const Case cases[] = {
      {"padded", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}, {}, 0x4000, {1, 2, 3, 4, 5}},
      {"unpadded", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, {}, 0x4000, {1, 2, 3, 4, 5}},
      {"empty", {0x4F, 0xFF, 0x00, 0x00}, {}, 0x4FFF, {}},
      {"below the range", {0x3F, 0xFF, 0x00, 0x00}, error::Error::Kind::ErrInvalidChannelNumber, 0x3FFF, {}},
      {"above the range", {0x50, 0x00, 0x00, 0x00}, error::Error::Kind::ErrInvalidChannelNumber, 0x5000, {}},
      {"2 bytes", {0x40, 0x00}, error::Error::Kind::ErrUnexpectedEof, 0, {}},
      {"short data", {0x40, 0x01, 0x00, 0x08, 1, 2, 3, 4}, error::Error::Kind::ErrBadChannelDataLength, 0x4001, {}},
  };
  for (const auto& c : cases) {
    ChannelData cd;
    cd.raw = c.raw;
    auto r = cd.decode();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(cd.data, c.data) << c.name;
    }
    // Checked after failures too: a number out of range or a bad length still leaves the parsed
    // number behind, while a buffer shorter than the header leaves it at 0.
    EXPECT_EQ(cd.number.number, c.number) << c.name;
  }
}

TEST(ChannelData, EncodeAlwaysPads) {
  struct Case {
    Bytes data;
    std::size_t raw_size;
  };
  // Sizes are the 4-byte header plus data rounded up: 0 stays at 4, 4 gives exactly 8 without
  // padding, and 5 gives 9, padded to 12.
  for (const Case& c : {Case{{}, 4}, Case{{1, 2, 3, 4}, 8}, Case{{1, 2, 3, 4, 5}, 12}}) {
    ChannelData cd;
    cd.number = channum::ChannelNumber(0x4001);
    cd.data = c.data;
    cd.encode();
    EXPECT_EQ(cd.raw.size(), c.raw_size);
    ChannelData back;
    back.raw = cd.raw;
    ASSERT_TRUE(back.decode());
    // The three padding bytes of the last case must not return as data, since the length field
    // says 5.
    EXPECT_EQ(back.data, c.data);
  }
  ChannelData cd;
  cd.number = channum::ChannelNumber(0x4001);
  cd.data = {0x01, 0x02, 0x03};
  cd.encode();
  // The length byte stays 3 although one zero byte follows the data.
  EXPECT_EQ(cd.raw, (Bytes{0x40, 0x01, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00}));
}

}  // namespace
}  // namespace tavrin::turn::proto::chandata
