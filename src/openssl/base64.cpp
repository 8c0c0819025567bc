/*
 * Encodes bytes with EVP_EncodeBlock; the URL-safe form reworks that result by stripping the
 * padding and swapping two characters.
 */
#include "openssl/base64.h"

#include <openssl/evp.h>

namespace tavrin::openssl {

std::string base64(std::string_view bytes) {
  // Four characters per started group of three, plus the encoder's closing NUL: 4 bytes need 8 +
  // 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace tavrin::openssl
