// A library loaded on first use that is missing, or lacks an entry point, ends the program there
// with the loader's own words, as a library missing at start would have.

#include "lib/lazy_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace tavrin::lib {
namespace {

TEST(LazyLibrary, AMissingLibraryOrSymbolEndsTheProgramNamingIt) {
  EXPECT_EXIT((void)open_library("libtavrin-nowhere.so.0"), ::testing::ExitedWithCode(101),
              "load libtavrin-nowhere.so.0: libtavrin-nowhere.so.0: cannot open shared object file");
  EXPECT_EXIT(
      {
        void* c = open_library("libc.so.6");
        void (*slot)() = nullptr;
        resolve(c, "libc.so.6", "tavrin_nowhere", slot);
      },
      ::testing::ExitedWithCode(101), "load libc.so.6: no symbol tavrin_nowhere");
}

TEST(LazyLibrary, ResolvesAnEntryPointToTheLibrarysOwn) {
  void* c = open_library("libc.so.6");
  std::size_t (*length)(const char*) = nullptr;
  resolve(c, "libc.so.6", "strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("route"), 5u);
}

}  // namespace
}  // namespace tavrin::lib
