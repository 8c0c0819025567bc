/*
 * Signs and verifies STUN messages with HMAC-SHA1. A factory first turns credentials into key
 * bytes; add_to and check then compute the MAC over a patched header copy and the attributes
 * before MESSAGE-INTEGRITY. Both must patch the length in the same way, or a correct message would
 * fail verification. Attributes after MESSAGE-INTEGRITY are not covered by the MAC.
 */
#include "stun/integrity.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace tavrin::stun {

namespace {

constexpr std::size_t HMAC_SIZE = 20;

// OpenSSL reports failures here only for a broken installation (no default provider); there is
// no way to go on without SHA-1 and MD5, so that aborts.
[[noreturn]] void crypto_unavailable() { std::abort(); }

// Fetched once and kept for the life of the process; initialisation of a function-local static is
// thread-safe.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) crypto_unavailable();
  return mac;
}

// HMAC-SHA1 over `header` (the 20 header bytes as the MAC sees them) followed by `body`.
std::array<std::uint8_t, HMAC_SIZE> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> body) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac_algorithm()), EVP_MAC_CTX_free);
  if (!ctx) crypto_unavailable();
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t empty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) crypto_unavailable();
  if (EVP_MAC_update(ctx.get(), header.data(), header.size()) != 1) crypto_unavailable();
  // The body is empty when MESSAGE-INTEGRITY is the first attribute, and then only the header is
  // hashed.
  if (!body.empty() && EVP_MAC_update(ctx.get(), body.data(), body.size()) != 1) crypto_unavailable();
  std::array<std::uint8_t, HMAC_SIZE> out{};
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != HMAC_SIZE) crypto_unavailable();
  return out;
}

// The header with its length field set to `length`.
std::array<std::uint8_t, HEADER_SIZE> header_with_length(const Message& m, std::uint32_t length) {
  std::array<std::uint8_t, HEADER_SIZE> h{};
  std::copy_n(m.raw().begin(), HEADER_SIZE, h.begin());
  h[2] = static_cast<std::uint8_t>(length >> 8);
  h[3] = static_cast<std::uint8_t>(length);
  return h;
}

}  // namespace

// The password's bytes become the key directly, with no hashing; an empty password gives an empty
// key, which hmac_sha1 handles.
MessageIntegrity MessageIntegrity::short_term(std::string_view password) {
  return MessageIntegrity(std::vector<std::uint8_t>(password.begin(), password.end()));
}

MessageIntegrity MessageIntegrity::long_term(std::string_view username, std::string_view realm,
                                             std::string_view password) {
  std::string text;
  // Reserving the full size, with 2 for the colons, keeps the appends from reallocating, so the
  // text stays in the one buffer wiped below.
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::vector<std::uint8_t> key(16);
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), key.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) crypto_unavailable();
  // Wipes the plain password from the temporary; unlike a plain memset, this call is not optimised
  // away.
  OPENSSL_cleanse(text.data(), text.size());
  return MessageIntegrity(std::move(key));
}

std::expected<void, Error> MessageIntegrity::add_to(Message& m) const {
  // FINGERPRINT covers everything before it and has to come last, so a signature can no longer be
  // appended once it is there.
  if (m.contains(ATTR_FINGERPRINT)) return std::unexpected(Error::Kind::FingerprintBeforeIntegrity);
  // Counts the attribute about to be added, 4 + 20 bytes: a message with no attributes is signed
  // with length 24.
  const auto header = header_with_length(m, m.length() + 4 + HMAC_SIZE);
  const auto mac = hmac_sha1(key_, header, m.raw().subspan(HEADER_SIZE));
  return m.add(ATTR_MESSAGE_INTEGRITY, mac);
}

std::expected<void, Error> MessageIntegrity::check(const Message& m) const {
  auto a = m.find(ATTR_MESSAGE_INTEGRITY);
  if (!a) return std::unexpected(Error::Kind::AttributeNotFound);
  if (a->length != HMAC_SIZE) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  const std::uint32_t tlv_start = a->offset - 4;
  // Ends the length at this attribute, leaving out whatever follows. For a value at offset 24 that
  // is 24 + 20 - 20 = 24, as in add_to.
  const auto header = header_with_length(m, a->offset + HMAC_SIZE - static_cast<std::uint32_t>(HEADER_SIZE));
  const auto mac = hmac_sha1(key_, header, m.raw().subspan(HEADER_SIZE, tlv_start - HEADER_SIZE));
  // The comparison time does not depend on where the first difference lies, so it does not reveal
  // how much of the MAC matched.
  if (CRYPTO_memcmp(mac.data(), m.value(*a).data(), HMAC_SIZE) != 0) {
    return std::unexpected(Error::Kind::IntegrityMismatch);
  }
  return {};
}

}  // namespace tavrin::stun
