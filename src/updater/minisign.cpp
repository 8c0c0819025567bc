/*
 * Verifies a minisign signature file against a public key, using OpenSSL for Ed25519 and BLAKE2b.
 * parse_public_key turns the key file into a PublicKey, which verify_signature then applies twice:
 * to the data, and to the signature joined with the trusted comment. Failures come back as text
 * for the caller, and success requires both checks to pass.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace tavrin::updater {

namespace {

constexpr std::size_t SIGNATURE_BYTES = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines are views into the given text, which must outlive them. Blank lines at the end are
// dropped but inner ones are kept, so they count against the expected number of lines: "a\r\n\n"
// gives just "a".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line has no newline, so there is nothing left to step over.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// Returns false for a failed OpenSSL setup as well as for a wrong signature, so an internal error
// can never pass as valid. The signature must point to at least 64 bytes.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message in one call
  // for the same reason.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, SIGNATURE_BYTES, message, length) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return digest;
}

}  // namespace

// Whitespace is removed first, so wrapped text is accepted, and the rest must come in groups of
// four characters.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected(std::string("not Base64"));
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected(std::string("not Base64"));
  // Each group yields three bytes, so the count is too high by one for each '=' at the end: "TWE="
  // gives 3 - 1 = 2 bytes and "TQ==" gives 1.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --size;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// The id is stored low byte first, so it is read from the back: 01 02 followed by six zero bytes
// prints as "201", without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t value = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

// Accepts the key line alone or with its untrusted comment line above it; in both cases the key is
// the last line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.empty()) return std::unexpected(std::string("invalid public key: empty"));
  std::string_view key_line = trim(lines.back());
  if (lines.size() > 2 || (lines.size() == 2 && !lines[0].starts_with("untrusted comment:")))
    return std::unexpected(std::string("invalid public key: not a minisign public-key file"));
  auto raw = base64_decode(key_line);
  // Two bytes of algorithm, eight of key id and 32 of key make 42. Checking the size here keeps
  // the fixed offsets below in range.
  if (!raw || raw->size() != 2 + 8 + 32) return std::unexpected(std::string("invalid public key: malformed key line"));
  if (raw->substr(0, 2) != "Ed") return std::unexpected(std::string("invalid public key: not an Ed25519 key"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data,
                                                  std::string_view signature_file) {
  const std::vector<std::string_view> lines = lines_of(signature_file);
  // In order: untrusted comment, signature, trusted comment, and the second signature that covers
  // the first one and the trusted comment.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("malformed signature: not a minisign signature file"));
  }
  auto raw = base64_decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + 8 + SIGNATURE_BYTES)
    return std::unexpected(std::string("malformed signature: bad signature line"));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != SIGNATURE_BYTES)
    return std::unexpected(std::string("malformed signature: bad trusted-comment signature"));
  const std::string algorithm = raw->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("malformed signature: unknown signature algorithm"));
  std::array<std::uint8_t, 8> id{};
  std::copy(raw->begin() + 2, raw->begin() + 10, id.begin());
  // Comparing ids gives a clearer message when the wrong key was used. A match proves nothing by
  // itself; the signature checks decide.
  if (id != key.key_id) {
    return std::unexpected(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                       key_id_text(id), key_id_text(key.key_id)));
  }
  // Points into raw, which must stay unchanged while this is in use.
  const auto* signature = reinterpret_cast<const std::uint8_t*>(raw->data() + 10);
  bool valid = false;
  // "ED" signs the 64-byte BLAKE2b-512 digest of the data, "Ed" the data itself. Using the wrong
  // form would reject a good signature.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key, signature, digest->data(), digest->size());
  } else {
    valid = ed25519_verify(key, signature, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!valid) return std::unexpected(std::string("the signature does not match the file"));
  // The trusted comment is signed together with the file's signature.
  std::string signed_comment(raw->substr(10));
  // The comment goes in without its prefix and untrimmed, since a trailing space is part of what
  // was signed. Only the line ending has been removed.
  signed_comment += lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(key, reinterpret_cast<const std::uint8_t*>(global->data()),
                      reinterpret_cast<const std::uint8_t*>(signed_comment.data()), signed_comment.size())) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace tavrin::updater
