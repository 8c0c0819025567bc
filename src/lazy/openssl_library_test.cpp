// libcrypto and libssl come with the first OpenSSL call, not with the program: a digest loads
// libcrypto, a TLS context libssl.

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "tests/support/mapped_library.h"

namespace {

using tavrin::testing::library_mapped;

TEST(OpenSslLibraries, LoadedByTheirFirstCallAndNotBefore) {
  EXPECT_FALSE(library_mapped("libcrypto.so"));
  EXPECT_FALSE(library_mapped("libssl.so"));
  constexpr std::string_view text = "abc";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(digest[0], 0xba);  // SHA-256("abc") = ba7816bf...
  EXPECT_TRUE(library_mapped("libcrypto.so"));
  EXPECT_FALSE(library_mapped("libssl.so"));
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_NE(context, nullptr);
  EXPECT_TRUE(library_mapped("libssl.so"));
}

}  // namespace
