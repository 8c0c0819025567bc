/*
 * Converts between a nanosecond duration and the four-byte seconds value a message carries.
 */
#include "turn/proto/lifetime.h"

#include <array>

namespace tavrin::turn::proto::lifetime {

std::expected<void, stun::Error> Lifetime::add_to(stun::Message& m) const {
  // Keeps the low 32 bits, so the duration must lie between 0 and 4294967295 s.
  const auto secs = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
  const std::array<std::uint8_t, 4> v{static_cast<std::uint8_t>(secs >> 24), static_cast<std::uint8_t>(secs >> 16),
                                      static_cast<std::uint8_t>(secs >> 8), static_cast<std::uint8_t>(secs)};
  return m.add(stun::ATTR_LIFETIME, v);
}

std::expected<void, stun::Error> Lifetime::get_from(const stun::Message& m) {
  auto v = m.get(stun::ATTR_LIFETIME);
  if (!v) return std::unexpected(stun::Error::Kind::AttributeNotFound);
  if (v->size() != 4) return std::unexpected(stun::Error::Kind::AttributeSizeInvalid);
  // Widening each byte first keeps the top shift unsigned; 00 00 02 58 gives 2 * 256 + 88 = 600.
  const std::uint32_t secs =
      (std::uint32_t{(*v)[0]} << 24) | (std::uint32_t{(*v)[1]} << 16) | (std::uint32_t{(*v)[2]} << 8) | (*v)[3];
  // Even the largest value, about 4.3e18 ns, fits the signed 64-bit count.
  duration = std::chrono::seconds(secs);
  return {};
}

}  // namespace tavrin::turn::proto::lifetime
