#pragma once

// A self-signed ECDSA P-256 certificate made for one connection; peers identify it by the
// SHA-256 fingerprint they exchange in SDP (RFC 8122), not by a chain.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

namespace tavrin::rtc {

class Certificate {
 public:
  // Error: "generate certificate: {reason}".
  static std::expected<Certificate, std::string> generate();

  X509* x509() const noexcept { return cert_.get(); }
  EVP_PKEY* key() const noexcept { return key_.get(); }
  // As a=fingerprint writes it: 32 upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const noexcept { return fingerprint_; }

 private:
  Certificate(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key, std::string fingerprint)
      : cert_(std::move(cert)), key_(std::move(key)), fingerprint_(std::move(fingerprint)) {}

  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string fingerprint_;
};

// The SHA-256 fingerprint of `cert`, or "" when OpenSSL cannot digest it.
std::string sha256_fingerprint(X509* cert);

}  // namespace tavrin::rtc
