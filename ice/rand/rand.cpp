#include "ice/rand/rand.h"

#include "openssl/openssl_error.h"

#include <array>
#include <cstdlib>

namespace tavrin::ice::rand {

namespace {
constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view CANDIDATE_ID_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

class OpenSslRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { openssl::random_bytes(out); }
};

// A uniform index below `bound`: values at or above the largest multiple of `bound` that the
// drawn width holds are drawn again, so no index is favoured. One byte serves alphabets of up to
// 256 symbols; larger ones draw 32-bit values (one byte could never reach their upper indices).
std::size_t uniform_index(RandomSource& source, std::size_t bound) {
  if (bound <= 256) {
    const std::size_t limit = 256 - 256 % bound;
    for (;;) {
      std::array<std::uint8_t, 1> b{};
      source.fill(b);
      if (b[0] < limit) return b[0] % bound;
    }
  }
  constexpr std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t limit = range - range % bound;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    source.fill(b);
    const std::uint64_t v = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    if (v < limit) return static_cast<std::size_t>(v % bound);
  }
}
}  // namespace

RandomSource& system_random() {
  static OpenSslRandom source;
  return source;
}

std::string generate_crypto_random_string(std::size_t n, std::string_view alphabet, RandomSource& source) {
  std::string out;
  if (alphabet.empty()) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[uniform_index(source, alphabet.size())]);
  return out;
}

std::string generate_ufrag() { return generate_crypto_random_string(16, LETTERS); }
std::string generate_pwd() { return generate_crypto_random_string(32, LETTERS); }
std::string generate_cand_id() { return "candidate:" + generate_crypto_random_string(32, CANDIDATE_ID_CHARS); }

}  // namespace tavrin::ice::rand
