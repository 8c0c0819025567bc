#pragma once

// Random credentials and identifiers of the agent, drawn from a cryptographically secure
// generator with uniform index selection. None of them fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::ice::rand {

// Where random bytes come from; the default is OpenSSL's generator. Tests may pass their own.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& system_random();

// n characters, each the alphabet's character at an index drawn uniformly below its length.
std::string generate_crypto_random_string(std::size_t n, std::string_view alphabet,
                                          RandomSource& source = system_random());
// 16 letters.
std::string generate_ufrag();
// 32 letters.
std::string generate_pwd();
// "candidate:" and 32 characters of letters, digits, "/" and "+".
std::string generate_cand_id();

}  // namespace tavrin::ice::rand
