#pragma once

// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// sent on the channel's own stream with PPID 50.

#include <cstdint>
#include <expected>
#include <string>
#include <span>
#include <variant>
#include <vector>

namespace tavrin::rtc::dcep {

// RFC 8832 §5.1 channel types.
enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

struct Open {
  ChannelType channel_type = ChannelType::Reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;  // retransmissions or milliseconds, by type
  std::string label;
  std::string protocol;
  friend bool operator==(const Open&, const Open&) = default;
};

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using Message = std::variant<Open, Ack>;

std::vector<std::uint8_t> encode(const Message& message);
// Error: "short DCEP message", "unknown DCEP message type {n}", ...
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

bool unordered(ChannelType type) noexcept;

}  // namespace tavrin::rtc::dcep
