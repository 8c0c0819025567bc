#include "audio/effects/seeded_hash.h"

#include <random>

namespace tavrin::audio::effects {

SeededHash::SeededHash() {
  std::random_device device;
  seed_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::size_t SeededHash::operator()(std::string_view key) const noexcept {
  // FNV-1a from the seed, then a 64-bit finaliser (splitmix64) so the seed reaches every bit.
  std::uint64_t h = seed_ ^ 0xcbf29ce484222325ULL;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

}  // namespace tavrin::audio::effects
