// Scans over a temporary tree of the test bundles (links to the built ones), with link cycles,
// a broken plugin of each format and names that are not bundles.

#include "audio/plugins/scan.h"
#include "audio/plugins/clap_entry.h"
#include "audio/plugins/vst3_module.h"
#include "logs/capture.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <optional>

namespace tavrin::audio::plugins {
namespace {

namespace fs = std::filesystem;

fs::path built() { return fs::path(std::getenv("TAVRIN_BINARY_DIR")) / "tests" / "plugins"; }

const std::string SEPARATE_CID = "0123456789ABCDEF0123456789ABCDEF";
const std::string SINGLE_CID = "5151E000000000000000000000000001";

// Sets or unsets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

int probe(const fs::path& library, const char* name) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto f = reinterpret_cast<int (*)()>(dlsym(h, name));
  const int v = f ? f() : -1;
  dlclose(h);
  return v;
}

class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "clap" / "nested");
    fs::create_directories(root / "home" / ".vst3" / "sub");
    fs::create_directories(root / "home" / ".vst3" / "Plain.vst3-not");
    fs::create_symlink(built() / "clap" / "tavrin_test.clap", root / "clap" / "nested" / "tavrin_test.clap");
    for (const char* broken : {"broken-init.clap", "version-0.clap", "no-factory.clap"})
      fs::create_symlink(built() / "clap" / broken, root / "clap" / broken);
    std::ofstream(root / "clap" / "Foo.CLAP") << "not a bundle";
    fs::create_symlink(".", root / "clap" / "self");
    fs::create_symlink("..", root / "clap" / "nested" / "up");
    fs::create_symlink(built() / "vst3" / "TestFx.vst3", root / "home" / ".vst3" / "sub" / "TestFx.vst3");
    fs::create_symlink(built() / "vst3" / "Broken.vst3", root / "home" / ".vst3" / "Broken.vst3");
    fs::create_symlink("../..", root / "home" / ".vst3" / "sub" / "loop");
  }

  tavrin::testing::TempDir dir_;
  fs::path root = dir_.path();
};

TEST_F(ScanTree, ScanAllListsEveryEffectOnceDespiteLinkCycles) {
  EnvVar clap_path("CLAP_PATH", (root / "clap").string());
  EnvVar home("HOME", (root / "home").string());
  logs::Capture capture;
  const std::vector<PluginDescriptor> found = scan::scan_all();

  const std::string clap = (root / "clap" / "nested" / "tavrin_test.clap").string();
  const std::string vst3 = (root / "home" / ".vst3" / "sub" / "TestFx.vst3").string();
  const std::vector<PluginDescriptor> expected = {
      {"clap:" + clap + ":gain", PluginFormat::Clap, clap, "gain", "Test Gain", "Tavrin Tests", "1.0.0"},
      {"clap:" + clap + ":fx+instrument", PluginFormat::Clap, clap, "fx+instrument", "Test Both", "Tavrin Tests",
       "1.0.0"},
      {"clap:" + clap + ":null-name", PluginFormat::Clap, clap, "null-name", "null-name", "Tavrin Tests", "1.0.0"},
      {"clap:" + clap + ":null-vendor", PluginFormat::Clap, clap, "null-vendor", "Test No Vendor", "", "1.0.0"},
      {"vst3:" + vst3 + ":" + SEPARATE_CID, PluginFormat::Vst3, vst3, SEPARATE_CID, "TestFx Separate",
       "Tavrin Tests", "1.2.3"},
      {"vst3:" + vst3 + ":" + SINGLE_CID, PluginFormat::Vst3, vst3, SINGLE_CID, "TestFx Single",
       "Tavrin Tests Factory", "1.2.3"},
  };
  EXPECT_EQ(found, expected);

  const std::string broken_clap = (root / "clap" / "broken-init.clap").string();
  EXPECT_TRUE(capture.has("clap: failed to load " + broken_clap + ": Plugin entry initialization failed"));
  const std::string old_clap = (root / "clap" / "version-0.clap").string();
  EXPECT_TRUE(
      capture.has("clap: failed to load " + old_clap + ": Incompatible CLAP version: plugin is v0.9.0, host is v1.2.2"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("no-factory"), std::string::npos) << "silent";
  const std::string broken_vst3 = (root / "home" / ".vst3" / "Broken.vst3").string();
  EXPECT_TRUE(capture.has("vst3: " + broken_vst3 + ": ModuleEntry refused to initialise the module"));
}

TEST_F(ScanTree, ScanReleasesTheLibrariesItLoadedUnlessSomeoneHoldsThem) {
  const fs::path clap_lib = built() / "clap" / "tavrin_test.clap";
  const fs::path vst3_lib = built() / "vst3" / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so";
  clap_backend::ClapBackend clap;
  vst3_backend::Vst3Backend vst3;

  EXPECT_EQ(clap.scan_dirs({root / "clap"}).size(), 4u);
  EXPECT_EQ(probe(clap_lib, "tavrin_probe_init_calls"), -1) << "unloaded after the scan";
  EXPECT_EQ(vst3.scan_dirs({root / "home" / ".vst3"}).size(), 2u);
  EXPECT_EQ(probe(vst3_lib, "tavrin_probe_entries"), -1) << "unloaded after the scan";

  // A held entry (as activation holds it) is shared by the scan: init runs once, no deinit.
  auto held = clap_host::load_entry((root / "clap" / "nested" / "tavrin_test.clap").string());
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(clap.scan_dirs({root / "clap"}).size(), 4u);
  EXPECT_EQ(probe(clap_lib, "tavrin_probe_init_calls"), 1);
  EXPECT_EQ(probe(clap_lib, "tavrin_probe_deinit_calls"), 0);

  auto module = vst3_backend::Vst3Module::open(root / "home" / ".vst3" / "sub" / "TestFx.vst3");
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(vst3.scan_dirs({root / "home" / ".vst3"}).size(), 2u);
  EXPECT_EQ(probe(vst3_lib, "tavrin_probe_entries"), 1);
  EXPECT_EQ(probe(vst3_lib, "tavrin_probe_exits"), 0);
  EXPECT_EQ(probe(vst3_lib, "tavrin_probe_factory_refs"), 1) << "the scan released its IPluginFactory2";
}

TEST_F(ScanTree, WalkTakesCaseSensitiveExtensionsAndDoesNotDescendIntoBundles) {
  fs::create_directories(root / "w" / "Foo.vst3" / "Inner.vst3");
  fs::create_directories(root / "w" / "plain" / "Deep.vst3");
  std::ofstream(root / "w" / "bar.VST3") << "";
  std::ofstream(root / "w" / ".vst3") << "";
  std::vector<std::string> bundles;
  scan::walk(root / "w", "vst3", [&](const fs::path& p) { bundles.push_back(p.lexically_relative(root / "w")); });
  std::sort(bundles.begin(), bundles.end());
  EXPECT_EQ(bundles, (std::vector<std::string>{"Foo.vst3", "plain/Deep.vst3"}));
  scan::walk(root / "missing", "vst3", [&](const fs::path&) { ADD_FAILURE(); });
}

TEST(ScanDirs, ClapPathPiecesComeFirstEmptyOnesIncluded) {
  EnvVar clap_path("CLAP_PATH", "/opt/a::/opt/b");
  EnvVar home("HOME", "/home/u");
  EXPECT_EQ(clap_backend::ClapBackend().search_dirs(),
            (std::vector<fs::path>{"/opt/a", "", "/opt/b", "/usr/lib/clap", "/usr/local/lib/clap", "/home/u/.clap"}));
}

TEST(ScanDirs, WithoutClapPathOrHomeOnlyTheSystemDirectories) {
  EnvVar clap_path("CLAP_PATH", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(clap_backend::ClapBackend().search_dirs(),
            (std::vector<fs::path>{"/usr/lib/clap", "/usr/local/lib/clap"}));
  for (const fs::path& d : vst3_backend::Vst3Backend().search_dirs()) {
    EXPECT_TRUE(d == "/usr/lib/vst3" || d == "/usr/local/lib/vst3") << d;
    EXPECT_TRUE(fs::is_directory(d));
  }
}

TEST(ScanDirs, Vst3KeepsOnlyExistingDirectories) {
  const tavrin::testing::TempDir dir;
  const fs::path home = dir.path();
  fs::create_directories(home / ".vst3");
  EnvVar h("HOME", home.string());
  const auto dirs = vst3_backend::Vst3Backend().search_dirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front(), home / ".vst3");
}

TEST(ClassIds, FormatAndParseRoundTrip) {
  const char cid[16] = {0x01, 0x23, 0x45, 0x67, char(0x89), char(0xAB), char(0xCD), char(0xEF),
                        0x01, 0x23, 0x45, 0x67, char(0x89), char(0xAB), char(0xCD), char(0xEF)};
  EXPECT_EQ(vst3_backend::format_cid(cid), "0123456789ABCDEF0123456789ABCDEF");
  for (std::string_view text : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"}) {
    auto parsed = vst3_backend::parse_cid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(std::memcmp(parsed->data(), cid, 16), 0);
  }
  for (std::string_view bad : {"0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDEF0",
                               "0G23456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCD0G"})
    EXPECT_FALSE(vst3_backend::parse_cid(bad)) << bad;
}

TEST(ClassIds, CStrStopsAtTheFirstZeroOrTheCapacity) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  const char cut[4] = {'a', 0, 'c', 'd'};
  const char bad[3] = {'a', char(0xFF), 0};
  EXPECT_EQ(vst3_backend::c_str(full, 4), "abcd");
  EXPECT_EQ(vst3_backend::c_str(cut, 4), "a");
  EXPECT_EQ(vst3_backend::c_str(bad, 3), "a\xEF\xBF\xBD");
}

TEST(Descriptors, JsonKeysInInterfaceOrder) {
  const PluginDescriptor d{"clap:/p:gain", PluginFormat::Clap, "/p", "gain", "Gain", "V", "1"};
  EXPECT_EQ(to_json(d).dump(),
            R"({"uid":"clap:/p:gain","format":"clap","path":"/p","pluginId":"gain","name":"Gain","vendor":"V","version":"1"})");
}

}  // namespace
}  // namespace tavrin::audio::plugins
