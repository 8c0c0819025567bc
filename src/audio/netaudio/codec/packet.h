#pragma once

// The network audio packet, shared by LAN datagrams and the WebRTC "audio" data channel: one
// block of one channel's mono 48 kHz audio behind a four-byte header.
//
//   offset 0  format   (0 pcm-f32, 1 pcm-i16, 2 opus: the order of graph::NetCodec)
//   offset 1  channel  (the sender's 0-based channel index)
//   offset 2  sequence (per-channel packet counter, 16-bit big-endian, wrapping)
//   offset 4  payload  (no length field, no trailer)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/graph/enumerations.h"

namespace tavrin::audio::netaudio::codec {

inline constexpr std::size_t HEADER_BYTES = 4;
inline constexpr std::uint32_t NET_RATE = 48000;

// Samples one packet carries, per format.
inline constexpr std::size_t PCM_F32_FRAME = 300;
inline constexpr std::size_t PCM_I16_FRAME = 600;
inline constexpr std::size_t OPUS_FRAME = 960;
// Room for one Opus packet; PCM payloads are 1200 bytes.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 4096;

std::size_t frame_samples(graph::NetCodec format) noexcept;

struct PacketHeader {
  graph::NetCodec format;
  std::uint8_t channel;
  std::uint16_t sequence;
};

// The packet's header and payload; none for a packet shorter than the header or with an
// unknown format byte, which receivers drop before any decoder sees it.
struct ParsedPacket {
  PacketHeader header;
  std::span<const std::uint8_t> payload;
};
std::optional<ParsedPacket> parse_packet(std::span<const std::uint8_t> packet) noexcept;

// A packet of `payload` with the header for `format`, `channel` and the current value of
// `sequence`, which then moves on by one (65535 is followed by 0).
std::vector<std::uint8_t> assemble_packet(graph::NetCodec format, std::uint8_t channel, std::uint16_t& sequence,
                                          std::span<const std::uint8_t> payload);

}  // namespace tavrin::audio::netaudio::codec
