// libsecret comes with the first keyring call, not with the program. Run with a bus address that
// leads nowhere (see CMakeLists.txt): the call fails, but only after loading the library.

#include "auth/secret_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tavrin::auth {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(KeyringLibrary, LoadedByTheFirstKeyringCallAndNotBefore) {
  auto store = make_libsecret_store("tavrin.test.library", "desktop-auth");
  EXPECT_FALSE(mapped("libsecret-1.so"));
  EXPECT_FALSE(mapped("libgio-2.0.so"));
  EXPECT_EQ(store->read(), std::nullopt);
  EXPECT_TRUE(mapped("libsecret-1.so"));
}

}  // namespace
}  // namespace tavrin::auth
