#include "auth/session_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;

class SessionStoreTest : public ::testing::Test {
 protected:
  ::tavrin::testing::TempDir scratch_;
  fs::path dir_ = scratch_.path();
};

TEST_F(SessionStoreTest, SavedFileHasMode0600AndReadsBack) {
  const fs::path file = dir_ / "app" / "tavrin-auth.json";
  {
    auto store = SessionStore::open(file);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("deviceId", "corvane-tavrin-x");
    (*store)->set("selectedTeamId", "B");
    (*store)->remove("selectedTeamId");
    ASSERT_TRUE((*store)->save());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  auto again = SessionStore::open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("deviceId"), json::Value("corvane-tavrin-x"));
  EXPECT_FALSE((*again)->get("selectedTeamId"));
}

TEST_F(SessionStoreTest, ContentThatIsNotAnObjectCountsAsEmpty) {
  const fs::path file = dir_ / "tavrin-auth.json";
  std::ofstream(file) << "[1,2";
  auto store = SessionStore::open(file);
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->get("deviceId"));
}

TEST_F(SessionStoreTest, AFolderThatCannotBeMadeFailsTheOpenAndALostFolderTheSave) {
  std::ofstream(dir_ / "blocker") << "x";
  auto blocked = SessionStore::open(dir_ / "blocker" / "tavrin-auth.json");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("session store:"), std::string::npos);

  auto store = SessionStore::open(dir_ / "gone" / "tavrin-auth.json");
  ASSERT_TRUE(store);
  fs::remove_all(dir_ / "gone");
  EXPECT_FALSE((*store)->save());
}

}  // namespace
}  // namespace tavrin::auth
