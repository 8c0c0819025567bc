#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
// Throws when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::testing
