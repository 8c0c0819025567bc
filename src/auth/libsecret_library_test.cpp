// libsecret comes with the first keyring call, not with the program. Run with a bus address that
// leads nowhere (see CMakeLists.txt): the call fails, but only after loading the library.

#include "auth/secret_store.h"

#include <gtest/gtest.h>

#include "tests/support/mapped_library.h"

namespace tavrin::auth {
namespace {

TEST(KeyringLibrary, LoadedByTheFirstKeyringCallAndNotBefore) {
  auto store = make_libsecret_store("tavrin.test.library", "desktop-auth");
  EXPECT_FALSE(tavrin::testing::library_mapped("libsecret-1.so"));
  EXPECT_FALSE(tavrin::testing::library_mapped("libgio-2.0.so"));
  EXPECT_EQ(store->read(), std::nullopt);
  EXPECT_TRUE(tavrin::testing::library_mapped("libsecret-1.so"));
}

}  // namespace
}  // namespace tavrin::auth
