// The asset table packed into the program against the interface folder it was built from.

#include "app/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/build_dirs.h"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

// Must hold the same build that was packed, or the comparisons below fail; a missing folder makes
// the directory walk throw.
fs::path ui_build() { return testing::source_dir() / "ui" / "build"; }

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Looks up each file of the folder, then compares the counts. Finding every file and having equal
// counts together show that the table holds no extra keys.
TEST(EmbeddedAssets, EveryBuiltFileServedWithItsBytes) {
  const AssetTable& table = embedded_assets();
  std::size_t files = 0;
  std::set<std::string> digests;
  for (const auto& item : fs::recursive_directory_iterator(ui_build())) {
    if (!item.is_regular_file()) continue;
    ++files;
    // generic_string() writes "/" as the separator on every platform, as the keys do.
    const std::string key = "/" + item.path().lexically_relative(ui_build()).generic_string();
    const AssetEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr) << key;
    const std::vector<std::uint8_t> bytes = read(item.path());
    EXPECT_EQ(table.plain(*entry), bytes) << key;
    if (key.ends_with(".js")) digests.insert(script_digest(bytes));
  }
  EXPECT_EQ(table.entries().size(), files);
  EXPECT_EQ(std::set<std::string>(table.script_digests().begin(), table.script_digests().end()), digests);
  // The sets above drop repeats; comparing the table's own count shows that it lists no digest
  // twice.
  EXPECT_EQ(table.script_digests().size(), digests.size());
}

TEST(EmbeddedAssets, EntryPageGeneratedFilesAndSharedFonts) {
  const AssetTable& table = embedded_assets();
  // The first two reduce to the empty path and the others have no file of their own, so all of
  // them end at the entry page.
  for (std::string_view route : {"/", "", "/settings", "/virtual-devices", "/logs", "/wiki", "/preview",
                                 "/pipelines/ckx1q2w3e4r5t6y7u8i9o0p"}) {
    auto served = serve(table, route);
    ASSERT_TRUE(served) << route;
    EXPECT_EQ(served->key, "/index.html") << route;
    EXPECT_EQ(served->media_type, "text/html");
    EXPECT_NE(text(served->body).find("<div id=\"overlays\"></div>"), std::string::npos);
  }
  EXPECT_EQ(text(serve(table, "/_app/version.json")->body), R"({"version":"1787244407927"})");
  EXPECT_EQ(text(serve(table, "/_app/env.js")->body), "export const env={}");
  EXPECT_EQ(serve(table, "/splash.html")->key, "/splash.html");

  const AssetEntry* plain = table.find("/fonts/poppins-latin-500-normal.woff2");
  ASSERT_NE(plain, nullptr);
  const AssetEntry* hashed = nullptr;
  // The middle of this name is not fixed here, so the entry is sought by its beginning and ending.
  for (const AssetEntry& e : table.entries()) {
    if (e.key.starts_with("/_app/immutable/assets/poppins-latin-500-normal.") && e.key.ends_with(".woff2")) hashed = &e;
  }
  ASSERT_NE(hashed, nullptr);
  // Equal offsets mean that both keys point at one stored stream.
  EXPECT_EQ(hashed->offset, plain->offset);
  EXPECT_EQ(table.plain(*hashed), table.plain(*plain));
}

}  // namespace
}  // namespace tavrin::app
