/*
 * Checks packing and serving together on a small interface folder written to a temporary
 * directory. The suite packs that folder once and its tests only read the shared result: routes to
 * keys, sharing of identical files, raw streams against the files on disk, bodies with their
 * types, and script digests. The tests on media types and on a broken stream use no packed folder
 * and build their input in place.
 */
#include "app/assets.h"
#include "app/asset_pack.h"
#include "tests/support/temp_dir.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class PackedFixture : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: the files must be on disk before packing, and the
  // view is taken last because it borrows from `*packed_`.
  static void SetUpTestSuite() {
    temp_ = new tavrin::testing::TempDir;
    root_ = new fs::path(temp_->path());
    write("index.html", "<!doctype html><title>entry</title>");
    write("splash.html", "<!doctype html><title>splash</title>");
    write("about.html", "<p>about</p>");
    write("guide/index.html", "<p>guide</p>");
    write("with space.txt", "spaced");
    write("_app/version.json", R"({"version":"1787244407927"})");
    write("_app/env.js", "export const env={}");
    write("_app/immutable/chunks/a.js", "abc");
    // The same 4000 bytes as fonts/face.woff2 below, under another name, so that the packer has a
    // duplicate to fold.
    write("_app/immutable/assets/face.C8OXljZJ.woff2", std::string(4000, 'F'));
    write("fonts/face.woff2", std::string(4000, 'F'));
    write("blob", "\x89PNG\r\n\x1a\n....");
    packed_ = new PackedAssets(pack_directory(*root_, 5));
    view_ = new PackedAssets::View(packed_->view());
  }
  static void TearDownTestSuite() {
    // Freed in reverse order of creation: the view refers to the packed data, so it goes first.
    delete view_;
    delete packed_;
    delete root_;
    delete temp_;
  }
  static void write(const std::string& rel, const std::string& content) {
    fs::create_directories((*root_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before packing starts.
    std::ofstream(*root_ / rel, std::ios::binary) << content;
  }
  static const AssetTable& table() { return view_->table; }
  static std::string served_key(std::string_view path) {
    const AssetEntry* entry = resolve(table(), path);
    return entry ? std::string(entry->key) : std::string("<none>");
  }

  static tavrin::testing::TempDir* temp_;
  static fs::path* root_;
  static PackedAssets* packed_;
  static PackedAssets::View* view_;
};
tavrin::testing::TempDir* PackedFixture::temp_ = nullptr;
fs::path* PackedFixture::root_ = nullptr;
PackedAssets* PackedFixture::packed_ = nullptr;
PackedAssets::View* PackedFixture::view_ = nullptr;

// Covers each fallback step: "/splash.html" is found as it stands, "/about" through ".html",
// "/guide" through "/index.html", and "/settings" falls to the entry page.
TEST_F(PackedFixture, ServingRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/splash.html", "/splash.html"},
      {"/splash.html?v=1#top", "/splash.html"},
      {"/splash.html/", "/splash.html"},
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/with%20space.txt", "/with space.txt"},
      {"/%5Fapp/version.json", "/_app/version.json"},
      {"//_app/env.js", "/_app/env.js"},
      {"/settings", "/index.html"},
      {"/pipelines/ckx1q2w3e4r5t6y7u8i9o0p", "/index.html"},
      {"/pipelines/abc/", "/index.html"},
      {"/missing.js", "/index.html"},
      {"/bad%zzescape", "/index.html"},
      {"/_app/version.json?x#y", "/_app/version.json"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(served_key(path), key) << path;
  // Too short to be an escape, so it stays as written; the next line has a whole one, 0x41 being
  // "A".
  EXPECT_EQ(request_key("/a%2"), "/a%2");
  EXPECT_EQ(request_key("/a%41"), "/aA");
}

TEST_F(PackedFixture, IdenticalFilesShareOneStoredValue) {
  const AssetEntry* hashed = table().find("/_app/immutable/assets/face.C8OXljZJ.woff2");
  const AssetEntry* plain = table().find("/fonts/face.woff2");
  ASSERT_TRUE(hashed && plain);
  EXPECT_EQ(hashed->offset, plain->offset);
  EXPECT_EQ(hashed->size, plain->size);
  // Counts the shared stream once by leaving out one of its two entries. A second copy or padding
  // in the blob would make this sum fall short of the blob's size.
  std::uint64_t distinct = 0;
  for (const AssetEntry& e : table().entries()) {
    if (&e != plain) distinct += e.size;
  }
  EXPECT_EQ(distinct, packed_->blob.size());
  EXPECT_EQ(table().entries().size(), 11u);
}

TEST_F(PackedFixture, ValuesAreBrotliStreamsOfTheFiles) {
  for (const AssetEntry& e : table().entries()) {
    const auto stream = table().compressed(e);
    // One spare byte, so a stream longer than the recorded size is not hidden by a buffer that
    // just fits.
    std::vector<std::uint8_t> out(e.plain_size + 1);
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()), BROTLI_DECODER_RESULT_SUCCESS)
        << e.key;
    out.resize(size);
    // Drops the key's leading "/", since joining an absolute path would discard the root.
    std::ifstream in(*root_ / std::string(e.key.substr(1)), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, file) << e.key;
  }
}

TEST_F(PackedFixture, ServedBodiesAndMediaTypes) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/", "text/html", "<!doctype html><title>entry</title>"},
      {"/_app/version.json", "application/json", R"({"version":"1787244407927"})"},
      {"/_app/env.js", "text/javascript", "export const env={}"},
      {"/with%20space.txt", "text/plain", "spaced"},
      {"/blob", "image/png", "\x89PNG\r\n\x1a\n...."},
  };
  for (const auto& [path, type, body] : cases) {
    std::optional<ServedAsset> served = serve(table(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->media_type, type) << path;
    EXPECT_EQ(served->body, bytes_of(body)) << path;
  }
}

// Key order decides the sequence: "/_app/env.js" sorts before "/_app/immutable/chunks/a.js", whose
// content is "abc".
TEST_F(PackedFixture, ScriptDigestsOnePerScript) {
  // SHA-256 of "abc" and of "export const env={}", in Base64.
  EXPECT_EQ(packed_->script_digests,
            (std::vector<std::string>{script_digest(bytes_of("export const env={}")),
                                      "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"}));
  EXPECT_EQ(script_digest({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// Rows with empty content must be typed by extension alone; the "/noext" rows leave only the
// leading bytes, and two unknown bytes end at the generic type.
TEST(MediaType, FromExtensionThenContent) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/a.CSS", "", "text/css"},
      {"/f.woff2", "", "font/woff2"},
      {"/f.woff", "", "font/woff"},
      {"/w/alt_connect.mp4", "", "video/mp4"},
      {"/w/alt_connect.webm", "", "video/webm"},
      {"/icon.svg", "", "image/svg+xml"},
      {"/noext", "<svg xmlns='x'/>", "image/svg+xml"},
      {"/noext", "<!DOCTYPE html>", "text/html"},
      {"/noext", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& [key, content, type] : cases) {
    EXPECT_EQ(media_type(key, bytes_of(content)), type) << key;
  }
}

// Resolving succeeds here, so the empty result comes from the decoder refusing the four junk
// bytes.
TEST(AssetTable, AStreamThatDoesNotDecodeIsNotServed) {
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  const AssetEntry entries[] = {{"/index.html", 0, sizeof junk, 10}};
  const AssetTable table(entries, junk, {});
  EXPECT_FALSE(serve(table, "/"));
}

}  // namespace
}  // namespace tavrin::app
