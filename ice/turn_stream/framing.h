#pragma once

// How a TURN server's TCP or TLS stream is cut into STUN messages and ChannelData frames: by the
// length in each frame's 4-byte header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::ice::turn_stream {

// The frame's exact and padded lengths from its 4-byte header, or nullopt for a header that
// starts no frame (first byte 0x50-0xFF, or STUN with a length not a multiple of 4).
struct FrameLength {
  std::size_t exact;
  std::size_t padded;
};
std::optional<FrameLength> frame_length(std::span<const std::uint8_t> header) noexcept;

}  // namespace tavrin::ice::turn_stream
