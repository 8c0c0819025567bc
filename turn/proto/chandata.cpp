/*
 * Recognises, parses and builds ChannelData messages, with both numbers of the header in
 * big-endian order. is_channel_data only looks at a buffer, while decode and encode convert
 * between the struct's raw bytes and its number and data. Both readers check the size before they
 * touch the header.
 */
#include "turn/proto/chandata.h"

#include <algorithm>

namespace tavrin::turn::proto::chandata {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
constexpr std::size_t MAX_DATA = 0xFFFF;
}  // namespace

bool is_channel_data(std::span<const std::uint8_t> buf) noexcept {
  if (buf.size() < CHANNEL_DATA_HEADER_SIZE) return false;
  // The size test above keeps this unsigned subtraction from wrapping around.
  if (be16(buf.data() + 2) > buf.size() - CHANNEL_DATA_HEADER_SIZE) return false;
  return (buf[0] & 0xF0) == 0x40;
}

std::expected<void, error::Error> ChannelData::decode() {
  if (raw.size() < CHANNEL_DATA_HEADER_SIZE) return std::unexpected(error::Error::Kind::ErrUnexpectedEof);
  // Stored before it is checked, so a caller can see the rejected number; data is left untouched
  // on every error.
  number.number = be16(raw.data());
  if (!number.valid()) return std::unexpected(error::Error::Kind::ErrInvalidChannelNumber);
  const std::size_t length = be16(raw.data() + 2);
  if (length > raw.size() - CHANNEL_DATA_HEADER_SIZE) {
    return std::unexpected(error::Error::Kind::ErrBadChannelDataLength);
  }
  data.assign(raw.begin() + CHANNEL_DATA_HEADER_SIZE,
              raw.begin() + static_cast<std::ptrdiff_t>(CHANNEL_DATA_HEADER_SIZE + length));
  return {};
}

void ChannelData::encode() {
  const std::size_t length = std::min(data.size(), MAX_DATA);
  raw.clear();
  // The extra 3 is the largest possible padding, so the resize below needs no reallocation.
  raw.reserve(CHANNEL_DATA_HEADER_SIZE + length + 3);
  raw.push_back(static_cast<std::uint8_t>(number.number >> 8));
  raw.push_back(static_cast<std::uint8_t>(number.number));
  raw.push_back(static_cast<std::uint8_t>(length >> 8));
  raw.push_back(static_cast<std::uint8_t>(length));
  raw.insert(raw.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
  // Rounds up to a multiple of 4: 5 data bytes make 9, and (9 + 3) & ~3 is 12, while 8 stays 8.
  raw.resize((raw.size() + 3) & ~std::size_t{3}, 0);
}

}  // namespace tavrin::turn::proto::chandata
