#pragma once
// The source and build trees, which CTest hands every test in TAVRIN_SOURCE_DIR and
// TAVRIN_BINARY_DIR. A test program started by hand without them stops at once with a word that
// names the variable, instead of building a path from a null pointer.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tavrin::testing {

inline std::filesystem::path tree_dir(const char* variable) {
  const char* dir = std::getenv(variable);
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "%s is not set: run this test through CTest (cd build && ctest -R NAME), which sets it\n",
                 variable);
    std::exit(2);
  }
  return dir;
}

inline std::filesystem::path binary_dir() { return tree_dir("TAVRIN_BINARY_DIR"); }
inline std::filesystem::path source_dir() { return tree_dir("TAVRIN_SOURCE_DIR"); }

}  // namespace tavrin::testing
