/*
 * Makes a fresh P-256 key and a certificate signed with that same key, then stores the
 * certificate's fingerprint beside them. Any OpenSSL failure on the way ends in one error text,
 * and the smart pointers release what was already built.
 */
#include "rtc/dtls/certificate.h"

#include "openssl/openssl_error.h"
#include "rtc/sdp/session_description.h"

#include <openssl/rand.h>

#include <array>

namespace tavrin::rtc {

namespace {
constexpr long kValidSeconds = 30L * 24 * 3600;
}

// Hashes the DER form of the whole certificate, signature included, so it has to run after
// signing.
std::string sha256_fingerprint(X509* cert) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &len) != 1 || len != digest.size()) return {};
  return format_fingerprint(digest);
}

std::expected<Certificate, std::string> Certificate::generate() {
  auto fail = [] { return std::unexpected(openssl::error_text("generate certificate")); };
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return fail();

  std::array<unsigned char, 8> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) return fail();
  serial_bytes[0] &= 0x7f;  // a positive serial
  // Held only for the conversion below, which writes the value into the certificate's own serial
  // field.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr), BN_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the signature covers the other fields, so signing comes last. Validity
  // starts an hour back, which tolerates a peer whose clock runs slow.
  if (!serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail();
  }
  auto fingerprint = sha256_fingerprint(cert.get());
  if (fingerprint.empty()) return fail();
  return Certificate(std::move(cert), std::move(key), std::move(fingerprint));
}

}  // namespace tavrin::rtc
