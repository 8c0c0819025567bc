/*
 * Translates data-channel open and acknowledgement messages to and from big-endian bytes. Encoding
 * writes a fixed header and then the two texts. Decoding checks the size before it reads each part
 * and returns an error text for input it refuses. The integer readers check no bounds themselves,
 * so decode must establish the length first.
 */
#include "rtc/datachannel/dcep.h"

#include <fmt/format.h>

namespace tavrin::rtc::dcep {

namespace {

constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kOpen = 0x03;
// Type 1, channel type 1, priority 2, reliability 4, label length 2, protocol length 2: 12 bytes.
constexpr std::size_t kOpenHeader = 12;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// The caller guarantees that at + 1 is inside b.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// A cast to ChannelType would accept any byte, so this test keeps unlisted values out of a decoded
// Open.
bool known_type(std::uint8_t t) {
  switch (t) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
    default: return false;
  }
}

}  // namespace

// The top bit carries the flag: 0x81 & 0x80 is nonzero, 0x01 & 0x80 is zero.
bool unordered(ChannelType type) noexcept { return (static_cast<std::uint8_t>(type) & 0x80) != 0; }

std::vector<std::uint8_t> encode(const Message& message) {
  std::vector<std::uint8_t> out;
  if (std::holds_alternative<Ack>(message)) {
    out.push_back(kAck);
    return out;
  }
  const auto& open = std::get<Open>(message);
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpen);
  out.push_back(static_cast<std::uint8_t>(open.channel_type));
  put16(out, open.priority);
  put32(out, open.reliability);
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::unexpected(std::string("short DCEP message"));
  // Must precede the header size check, which would refuse a one-byte Ack.
  if (b[0] == kAck) return Ack{};
  if (b[0] != kOpen) return std::unexpected(fmt::format("unknown DCEP message type {}", b[0]));
  if (b.size() < kOpenHeader) return std::unexpected(std::string("short DCEP message"));
  if (!known_type(b[1])) return std::unexpected(fmt::format("unknown DCEP channel type {}", b[1]));
  Open open;
  open.channel_type = static_cast<ChannelType>(b[1]);
  open.priority = get16(b, 2);
  open.reliability = get32(b, 4);
  // Held as size_t, the sum below cannot wrap: at most 12 + 65535 + 65535 = 131082.
  const std::size_t label_len = get16(b, 8);
  const std::size_t protocol_len = get16(b, 10);
  if (b.size() < kOpenHeader + label_len + protocol_len) {
    return std::unexpected(std::string("DCEP open: label and protocol exceed the message"));
  }
  const auto* text = reinterpret_cast<const char*>(b.data() + kOpenHeader);
  open.label.assign(text, label_len);
  open.protocol.assign(text + label_len, protocol_len);
  return open;
}

}  // namespace tavrin::rtc::dcep
