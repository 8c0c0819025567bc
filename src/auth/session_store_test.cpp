/*
 * Checks where the session store lands as the environment changes, and that opening it fails when
 * no folder qualifies. The test makes two runtime folders with different permission bits and runs
 * the lookup under scoped variables. The environment belongs to the whole process, so the guards
 * put back what they found.
 */
#include "auth/session_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;

class SessionStoreTest : public ::testing::Test {
 protected:
  ::tavrin::testing::TempDir scratch_;
  // Initialized from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
};

// Sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string first, because the setenv or unsetenv below may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the guard; string literals do.
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> old_;
};

TEST_F(SessionStoreTest, WithoutHomeOnlyAPrivateRuntimeFolderServesAndNeverTheTemporaryOne) {
  const fs::path open_dir = dir_ / "open";
  const fs::path private_dir = dir_ / "private";
  fs::create_directories(open_dir);
  fs::create_directories(private_dir);
  ::chmod(open_dir.c_str(), 0755);
  ::chmod(private_dir.c_str(), 0700);
  const ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  const ScopedEnv no_home("HOME", nullptr);
  struct Case {
    const char* runtime;
    fs::path expected;
  };
  for (const Case& c : {Case{private_dir.c_str(), private_dir / "app.id" / "tavrin-auth.json"},
                        Case{open_dir.c_str(), {}}, Case{nullptr, {}}, Case{"relative", {}}}) {
    // Ends with each pass, so one case's value does not reach the next.
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    const fs::path path = session_store_path("app.id");
    EXPECT_EQ(path, c.expected) << (c.runtime ? c.runtime : "(unset)");
    if (path.empty()) {
      const auto store = SessionStore::open(path);
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().find("no private data folder"), std::string::npos) << store.error();
    }
  }
  // Destroyed before no_home: HOME goes back to unset first, then to its original value.
  const ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(session_store_path("app.id"), fs::path("/home/someone/.local/share/app.id/tavrin-auth.json"));
}

}  // namespace
}  // namespace tavrin::auth
