/*
 * Reads and writes the four-byte packet header and gives the frame length that encoder and decoder
 * share for each format.
 */
#include "audio/netaudio/codec/packet.h"

namespace tavrin::audio::netaudio::codec {

std::size_t frame_samples(graph::NetCodec format) noexcept {
  switch (format) {
    case graph::NetCodec::PcmF32:
      return PCM_F32_FRAME;
    case graph::NetCodec::PcmI16:
      return PCM_I16_FRAME;
    case graph::NetCodec::Opus:
      return OPUS_FRAME;
  }
  // Reached only by a value outside the enumeration.
  return OPUS_FRAME;
}

std::optional<ParsedPacket> parse_packet(std::span<const std::uint8_t> packet) noexcept {
  // The size is tested first, so an empty span is never indexed.
  if (packet.size() < HEADER_BYTES || packet[0] > 2) return std::nullopt;
  const auto sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  // The payload is a view into `packet`, so the caller's bytes must outlive the result.
  return ParsedPacket{{static_cast<graph::NetCodec>(packet[0]), packet[1], sequence}, packet.subspan(HEADER_BYTES)};
}

std::vector<std::uint8_t> assemble_packet(graph::NetCodec format, std::uint8_t channel, std::uint16_t& sequence,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet;
  packet.reserve(payload.size() + HEADER_BYTES);
  packet.push_back(static_cast<std::uint8_t>(format));
  packet.push_back(channel);
  // High byte first: 258 is written as 01 02.
  packet.push_back(static_cast<std::uint8_t>(sequence >> 8));
  packet.push_back(static_cast<std::uint8_t>(sequence & 0xff));
  packet.insert(packet.end(), payload.begin(), payload.end());
  ++sequence;
  return packet;
}

}  // namespace tavrin::audio::netaudio::codec
