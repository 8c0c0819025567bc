/*
 * Checks StoreFile, a JSON key/value store saved to disk, and path_inside, which turns a store
 * name into a path within a folder. The StoreFile cases work in a temporary folder: they change a
 * store in memory, then compare what save and reload do to the file, the keys and the dirty flag.
 * Handles on one file share a single store while it is held, so a case that wants the disk read
 * afresh must first let its handle go.
 */
#include "kvstore/store_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

namespace tavrin::kvstore {
namespace {

namespace fs = std::filesystem;

class StoreFileTest : public ::testing::Test {
 protected:
  ::tavrin::testing::TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
};

TEST_F(StoreFileTest, SavedFileHasMode0600AndReadsBack) {
  const fs::path file = dir_ / "app" / "tavrin-auth.json";
  {
    // The inner scope drops this store before the file is opened again below; a handle still held
    // would return the same memory and prove nothing about the disk.
    auto store = StoreFile::open(file);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("deviceId", "corvane-tavrin-x");
    (*store)->set("selectedTeamId", "B");
    EXPECT_TRUE((*store)->remove("selectedTeamId"));
    EXPECT_FALSE((*store)->remove("selectedTeamId"));
    EXPECT_TRUE((*store)->dirty());
    ASSERT_TRUE((*store)->save());
    EXPECT_FALSE((*store)->dirty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  auto again = StoreFile::open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("deviceId"), json::Value("corvane-tavrin-x"));
  EXPECT_FALSE((*again)->get("selectedTeamId"));
}

TEST_F(StoreFileTest, OneStorePerFileWhileItIsHeld) {
  auto native = StoreFile::open(dir_ / "tavrin-auth.json");
  // The extra "." spells the same file another way, so the sharing cannot rest on the raw path
  // text.
  auto page = StoreFile::open(dir_ / "." / "tavrin-auth.json");
  ASSERT_TRUE(native && page);
  EXPECT_EQ(native->get(), page->get());
  (*page)->set("theme", "dark");
  ASSERT_TRUE((*native)->save());
  // The native user's save kept the page's key, and a reload reads what is on disk.
  (*page)->set("unsaved", 1);
  ASSERT_TRUE((*page)->reload());
  EXPECT_EQ((*native)->snapshot(), (json::Value{{"theme", "dark"}}));
}

TEST_F(StoreFileTest, ContentThatIsNotAnObjectCountsAsEmpty) {
  for (const char* content : {"[1,2", "[1,2]", "\"text\"", ""}) {
    const fs::path file = dir_ / "broken.json";
    // The stream is a temporary, closed when the statement ends, so the content is on disk before
    // open reads it.
    std::ofstream(file) << content;
    auto store = StoreFile::open(file);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->size(), 0u) << content;
  }
}

TEST_F(StoreFileTest, AFolderThatCannotBeMadeFailsTheOpenAndALostFolderTheSave) {
  // A regular file standing where a folder is needed makes the open fail even for root, which a
  // permission bit would not.
  std::ofstream(dir_ / "blocker") << "x";
  auto blocked = StoreFile::open(dir_ / "blocker" / "tavrin-auth.json");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("blocker"), std::string::npos) << blocked.error();

  auto store = StoreFile::open(dir_ / "gone" / "tavrin-auth.json");
  ASSERT_TRUE(store);
  (*store)->set("k", 1);
  fs::remove_all(dir_ / "gone");
  EXPECT_FALSE((*store)->save());
  // What could not be written is still waiting to be.
  EXPECT_TRUE((*store)->dirty());
}

TEST(StorePath, StaysInsideTheDataFolder) {
  const fs::path dir = "/data/app";
  struct Case {
    const char* name;
    const char* inside;  // null: refused
  };
  // Only a whole ".." component is refused, so "a..b.json" passes, while "a/.." is refused though
  // it climbs no higher than the folder itself.
  for (const Case& c : {Case{"settings.json", "/data/app/settings.json"}, Case{"a/b.json", "/data/app/a/b.json"},
                        Case{"./x.json", "/data/app/x.json"}, Case{"a..b.json", "/data/app/a..b.json"},
                        Case{"", nullptr}, Case{"/etc/passwd", nullptr}, Case{"../x.json", nullptr},
                        Case{"a/../../x.json", nullptr}, Case{"a/..", nullptr}}) {
    auto path = path_inside(dir, c.name);
    if (c.inside) {
      ASSERT_TRUE(path) << c.name << ": " << path.error();
      EXPECT_EQ(*path, fs::path(c.inside)) << c.name;
    } else {
      EXPECT_FALSE(path) << c.name;
    }
  }
  EXPECT_EQ(path_inside(dir, "/etc/passwd").error(),
            "store path /etc/passwd is absolute: stores are named relative to the application data folder");
  EXPECT_EQ(path_inside(dir, "../x.json").error(), "store path ../x.json leaves the application data folder (\"..\")");
}

}  // namespace
}  // namespace tavrin::kvstore
