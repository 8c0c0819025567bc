#include "ice/rand/rand.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace tavrin::ice::rand {

namespace {
constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view CANDIDATE_ID_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

class OpenSslRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Fails only when the generator cannot be seeded: credentials cannot be made at all then.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};

// A uniform index below `bound` (at most 256): bytes at or above the largest multiple of `bound`
// are drawn again, so no index is favoured.
std::size_t uniform_index(RandomSource& source, std::size_t bound) {
  const std::size_t limit = 256 - 256 % bound;
  for (;;) {
    std::array<std::uint8_t, 1> b{};
    source.fill(b);
    if (b[0] < limit) return b[0] % bound;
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
