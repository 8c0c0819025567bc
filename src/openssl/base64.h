#pragma once

// Base64 over OpenSSL's encoder.

#include <span>
#include <string>
#include <string_view>

namespace tavrin::openssl {

// The standard alphabet, padded.
std::string base64(std::string_view bytes);

// The URL-safe alphabet, unpadded (RFC 4648 section 5), as a PKCE verifier and challenge take.
std::string base64url(std::string_view bytes);
inline std::string base64url(std::span<const unsigned char> bytes) {
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin::openssl
