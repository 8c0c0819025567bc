#pragma once

// ChannelData (RFC 8656 §12.4): application data on a bound channel, without a STUN header.
//
//   offset 0: channel number (0x4000-0x4FFF), 2: data length (padding not counted), 4: data,
//   then zero padding to a multiple of 4 of the whole message.
//
// encode() always pads, whatever the transport; decode() neither needs nor checks padding, so one
// decoder serves datagrams with or without it and stream frames.

#include "turn/error.h"
#include "turn/proto/channum.h"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavrin::turn::proto::chandata {

inline constexpr std::size_t CHANNEL_DATA_HEADER_SIZE = 4;

// The cheap test that tells ChannelData from STUN on receive: at least a header, a length that
// fits in what follows it, and a first byte 0x40-0x4F. Trailing bytes are allowed.
bool is_channel_data(std::span<const std::uint8_t> buf) noexcept;

struct ChannelData {
  std::vector<std::uint8_t> data;
  channum::ChannelNumber number;
  std::vector<std::uint8_t> raw;

  // Fills `number` and `data` from `raw`: ErrUnexpectedEof (shorter than the header),
  // ErrInvalidChannelNumber (number stays stored), ErrBadChannelDataLength.
  std::expected<void, error::Error> decode();
  // Rebuilds `raw` from `number` and `data`. Data past 65,535 bytes has no encoding: only the
  // first 65,535 bytes are written.
  void encode();
};

}  // namespace tavrin::turn::proto::chandata
