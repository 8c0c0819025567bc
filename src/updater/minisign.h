#pragma once

// Minisign signatures: Ed25519 over the BLAKE2b-512 digest of the file ("ED"; the older "Ed"
// signs the file itself), with a second signature over the trusted comment. Key and signature
// files are the minisign tool's own text files.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Standard Base64 with padding; line breaks and surrounding blanks are ignored.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// A public-key file ("untrusted comment: ..." and the key line), or the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// Checks `data` against a signature file. The error says what did not hold.
std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                  std::string_view signature_file);

// The key id as minisign prints it: the bytes read as a little-endian number, in upper-case hex
// without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace tavrin::updater
