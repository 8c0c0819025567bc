/*
 * Tells ChannelData from STUN by the first byte and computes the frame's length.
 */
#include "ice/turn_stream/framing.h"

namespace tavrin::ice::turn_stream {

std::optional<FrameLength> frame_length(std::span<const std::uint8_t> h) noexcept {
  if (h.size() < 4) return std::nullopt;
  const std::size_t len = (static_cast<std::size_t>(h[2]) << 8) | h[3];
  // Padding rounds up to 4: a 5-byte body gives exact 9, padded 12.
  if (h[0] >= 0x40 && h[0] <= 0x4F) return FrameLength{4 + len, (len + 7) & ~std::size_t{3}};
  if ((h[0] & 0xC0) == 0 && len % 4 == 0) return FrameLength{20 + len, 20 + len};
  return std::nullopt;
}

}  // namespace tavrin::ice::turn_stream
