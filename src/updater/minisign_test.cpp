// Signatures made by the minisign tool itself with keys made when the test runs.

#include "updater/minisign.h"

#include "tests/support/minisign_keys.h"

#include <gtest/gtest.h>

namespace tavrin::updater {
namespace {

using testing::MinisignKey;

// Flips one bit of the base64-decoded line `line` of a signature file, byte `at`.
std::string flip_in_line(const std::string& file, int line, std::size_t at) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl == std::string::npos ? file.size() : nl + 1;
  }
  std::string raw = *base64_decode(lines[static_cast<std::size_t>(line)]);
  raw[at] = static_cast<char>(raw[at] ^ 0x01);
  lines[static_cast<std::size_t>(line)] = testing::base64_encode(raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, TheToolsSignaturesVerifyAndEveryAlterationIsRefused) {
  const MinisignKey key = MinisignKey::create();
  const MinisignKey other = MinisignKey::create();
  const std::string data = "the package\x01\x02 with bytes\n";
  const std::string signature = key.sign(data);
  auto trusted = parse_public_key(key.public_key_file());
  ASSERT_TRUE(trusted) << trusted.error();
  // The setting's form: the key file in Base64. Its length varies: the tool writes the key id in
  // its comment without leading zeros.
  ASSERT_EQ(base64_decode(key.public_key_base64()), key.public_key_file());
  EXPECT_TRUE(parse_public_key(*base64_decode(key.public_key_base64())));
  // Errors name a key as the tool's own comment does.
  EXPECT_TRUE(key.public_key_file().starts_with("untrusted comment: minisign public key " +
                                                key_id_text(trusted->key_id) + "\n"))
      << key.public_key_file();
  EXPECT_EQ(key_id_text({0x21, 0x43, 0x65, 0x07, 0, 0, 0, 0}), "7654321");

  std::string flipped = data;
  flipped[3] = static_cast<char>(flipped[3] ^ 0x01);
  std::string comment_changed = signature;
  comment_changed.replace(comment_changed.find("trusted comment: ") + 17, 9, "timestamp");
  comment_changed.replace(comment_changed.find("timestamp:"), 10, "timestampX");

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: verifies
  };
  const std::vector<Case> cases = {
      {"good", data, signature, nullptr},
      {"one byte of the file flipped", flipped, signature, "the signature does not match the file"},
      {"one byte of the signature flipped", data, flip_in_line(signature, 1, 20),
       "the signature does not match the file"},
      {"another key's signature", data, other.sign(data), "the signature was made with key "},
      {"trusted comment changed", data, comment_changed, "the signature's trusted comment does not match"},
      {"not a signature", data, "hello\n", "malformed signature"},
      {"empty file", "", key.sign(""), nullptr},
  };
  for (const Case& c : cases) {
    const auto verified = verify_signature(*trusted, c.data, c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
    }
  }
}

TEST(Minisign, MalformedKeysAreRefused) {
  for (const char* text : {"", "untrusted comment: x\nnot base64!\n", "untrusted comment: x\nRWQ=\n", "a\nb\nc\n"}) {
    EXPECT_FALSE(parse_public_key(text)) << text;
  }
}

}  // namespace
}  // namespace tavrin::updater
