#include "ice/rand/rand.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace tavrin::ice::rand {
namespace {

bool only_from(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(IceRand, LengthsAndAlphabets) {
  const auto ufrag = generate_ufrag();
  const auto pwd = generate_pwd();
  const auto id = generate_cand_id();
  EXPECT_EQ(ufrag.size(), 16u);
  EXPECT_EQ(pwd.size(), 32u);
  EXPECT_TRUE(only_from(ufrag, LETTERS));
  EXPECT_TRUE(only_from(pwd, LETTERS));
  ASSERT_EQ(id.size(), 42u);
  EXPECT_EQ(id.substr(0, 10), "candidate:");
  EXPECT_TRUE(only_from(id.substr(10), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+"));
  EXPECT_EQ(generate_crypto_random_string(0, LETTERS), "");
  EXPECT_NE(generate_pwd(), pwd);
}

// Bytes in a fixed order, to show which ones are drawn again.
class Scripted final : public RandomSource {
 public:
  explicit Scripted(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = bytes_.at(next_++);
  }
  std::size_t used() const { return next_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

TEST(IceRand, IndicesAreUniform) {
  // For a 52-letter alphabet 256 % 52 = 48 bytes (208..255) would favour the first letters:
  // they are drawn again.
  Scripted source({255, 208, 207, 0, 51});
  EXPECT_EQ(generate_crypto_random_string(3, LETTERS, source), "ZaZ");
  EXPECT_EQ(source.used(), 5u);
}

TEST(IceRand, AlphabetsOverTwoHundredFiftySixSymbolsReachEveryIndex) {
  // 300 symbols: index 299 is the one 'z'; a byte-wide draw could never reach it (and looped
  // forever rejecting every byte).
  const std::string alphabet = std::string(299, 'a') + "z";
  // 2^32 % 300 = 196: 0xFFFFFFFF lies in the rejected tail; 299 and 0 are taken.
  Scripted source({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x2B, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(generate_crypto_random_string(2, alphabet, source), "za");
  EXPECT_EQ(source.used(), 12u);
  EXPECT_EQ(generate_crypto_random_string(64, alphabet).size(), 64u);
}

}  // namespace
}  // namespace tavrin::ice::rand
