/*
 * Opens the built TestFx and Broken bundles, and bundles laid out in a temporary directory, to
 * check sharing, teardown, binary discovery and error texts. Most of the temporary bundles hold
 * symlinks to the real TestFx library, so only names and layout differ. Counters exported by the
 * library itself show how often it was entered and whether it is still loaded.
 */
#include "audio/plugins/vst3_module.h"

#include "tests/support/build_dirs.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrin::audio::plugins::vst3_backend {
namespace {

namespace fs = std::filesystem;

fs::path built() { return testing::binary_dir() / "tests" / "plugins" / "vst3"; }
fs::path testfx_so() { return built() / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so"; }

int probe(const char* name) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so probing never loads it.
  // The handle still counts as a reference, hence the dlclose.
  void* h = dlopen(testfx_so().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto f = reinterpret_cast<int (*)()>(dlsym(h, name));
  const int v = f ? f() : -1;
  dlclose(h);
  return v;
}

class Bundles : public ::testing::Test {
 protected:
  fs::path binary_dir(const std::string& bundle) {
    fs::path d = root / bundle / "Contents" / "x86_64-linux";
    fs::create_directories(d);
    return d;
  }
  // Declared before root, which is initialised from it.
  tavrin::testing::TempDir dir_;
  fs::path root = dir_.path();
};

TEST_F(Bundles, OneLoadSharedByEveryHolderAndTornDownByTheLast) {
  {
    auto first = Vst3Module::open(built() / "TestFx.vst3");
    ASSERT_TRUE(first) << first.error();
    auto second = Vst3Module::open(built() / "TestFx.vst3");
    ASSERT_TRUE(second);
    EXPECT_EQ(&**first, &**second);
    EXPECT_EQ(probe("tavrin_probe_entries"), 1);
    EXPECT_EQ(probe("tavrin_probe_exits"), 0);
    // Two holders share one Module, and it is the Module that owns the single factory reference.
    EXPECT_EQ(probe("tavrin_probe_factory_refs"), 1);
    EXPECT_EQ((*first)->path, (built() / "TestFx.vst3").string());
  }
  EXPECT_EQ(probe("tavrin_probe_entries"), -1) << "closed after the last holder";
  // A later open loads and enters afresh.
  auto again = Vst3Module::open(built() / "TestFx.vst3");
  ASSERT_TRUE(again);
  // The counter lives in the library, so 1 rather than 2 shows that it was really unloaded in
  // between.
  EXPECT_EQ(probe("tavrin_probe_entries"), 1);
}

TEST_F(Bundles, BinaryDiscoveryAndItsFailures) {
  const fs::path so = testfx_so();
  fs::create_symlink(so, binary_dir("A.B.vst3") / "A.B.so");
  fs::create_symlink(so, binary_dir("Named.vst3") / "Named.so");
  // A second library beside the matching one shows that the name match wins before any counting.
  fs::create_symlink(so, binary_dir("Named.vst3") / "Other.so");
  fs::create_symlink(so, binary_dir("Lone.vst3") / "Whatever.so");
  fs::create_symlink(so, binary_dir("Two.vst3") / "Foo.so");
  fs::create_symlink(so, binary_dir("Two.vst3") / "Bar.so");
  binary_dir("Empty.vst3");
  fs::create_directories(root / "NoContents.vst3");
  // A regular file with the right name passes discovery and fails only in the loader.
  std::ofstream(binary_dir("Junk.vst3") / "Junk.so") << "not a library";

  for (const char* ok : {"A.B.vst3", "Named.vst3", "Lone.vst3"})
    EXPECT_TRUE(Vst3Module::open(root / ok)) << ok;
  EXPECT_TRUE(Vst3Module::open(so)) << "a bare library file";

  const std::string two = (root / "Two.vst3").string();
  // The path appears twice: open puts the key in front, and binary_in names the directory it
  // searched.
  EXPECT_EQ(Vst3Module::open(two).error(),
            two + ": " + two + "/Contents/x86_64-linux holds several binaries and none matches the bundle name");
  const std::string empty = (root / "Empty.vst3").string();
  EXPECT_EQ(Vst3Module::open(empty).error(), empty + ": " + empty + "/Contents/x86_64-linux holds no loadable binary");
  const std::string none = (root / "NoContents.vst3").string();
  EXPECT_EQ(Vst3Module::open(none).error(),
            none + ": " + none + "/Contents/x86_64-linux: No such file or directory");
  const std::string junk = (root / "Junk.vst3").string();
  // Only the prefix is compared, since the rest is the dynamic loader's own wording.
  EXPECT_TRUE(Vst3Module::open(junk).error().starts_with(junk + ": " + junk + "/Contents/x86_64-linux/Junk.so failed to load: "));
  const std::string broken = (built() / "Broken.vst3").string();
  EXPECT_EQ(Vst3Module::open(broken).error(), broken + ": ModuleEntry refused to initialise the module");
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_backend
