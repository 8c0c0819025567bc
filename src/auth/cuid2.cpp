/*
 * Makes identifiers that start with a letter and go on in base-36 digits, for use as they are or
 * behind the device prefix. Each call formats the clock, 32 fresh random bytes and a process-wide
 * counter into one string, hashes it and turns the digest into digits. The counter is the state
 * shared between calls, and it is atomic, so threads may call at once. A failure to get random
 * bytes ends in an exception.
 */
#include "auth/cuid2.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace tavrin::auth {

namespace {

constexpr std::string_view digits36 = "0123456789abcdefghijklmnopqrstuvwxyz";

std::array<unsigned char, 32> random_bytes() {
  std::array<unsigned char, 32> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
  return out;
}

// The big-endian number `bytes` in base 36.
std::string base36(std::vector<unsigned char> bytes) {
  std::string out;
  for (;;) {
    bool zero = true;
    unsigned remainder = 0;
    // One long division by 36, in place: the quotient replaces the bytes and the remainder is the
    // next digit from the right. For {1, 0}, which is 256, the first pass leaves {0, 7} and digit
    // 4, the second leaves zeros and digit 7, giving "74".
    for (auto& b : bytes) {
      const unsigned acc = remainder * 256 + b;
      b = static_cast<unsigned char>(acc / 36);
      remainder = acc % 36;
      zero = zero && b == 0;
    }
    out.insert(out.begin(), digits36[remainder]);
    if (zero) break;
  }
  return out;
}

}  // namespace

std::string cuid2(std::size_t length) {
  static std::atomic<std::uint64_t> counter{[] {
    const auto r = random_bytes();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | r[static_cast<std::size_t>(i)];
    return v % 476782367;
  }()};
  const auto salt = random_bytes();
  const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string input = fmt::format("{}{}{}", time, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                                        counter.fetch_add(1));
  std::vector<unsigned char> hash(64);
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), hash.data(), &n, EVP_sha3_512(), nullptr);
  hash.resize(n);
  std::string body = base36(std::move(hash));
  // A letter without modulo bias: bytes from 234 (9 × 26) up are drawn again.
  char letter = 0;
  while (letter == 0) {
    for (const unsigned char b : random_bytes()) {
      if (b < 234) {
        letter = static_cast<char>('a' + b % 26);
        break;
      }
    }
  }
  std::string out(1, letter);
  // The hash's first digit is skewed by its size; the rest are uniform.
  out += body.substr(1, length - 1);
  return out;
}

std::string make_device_id() { return fmt::format("{}{}", DEVICE_ID_PREFIX, cuid2(24)); }

}  // namespace tavrin::auth
