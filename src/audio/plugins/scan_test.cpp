// Scans over a temporary tree of the test bundles (copies of the built ones), with link cycles,
// a broken plugin of each format, names that are not bundles, and bundles that crash, hang or
// lead out of the tree. Each bundle is opened by a child run of the tavrin-plugins tool.

#include "audio/plugins/scan.h"
#include "audio/plugins/plugin_path.h"
#include "logs/capture.h"
#include "tests/support/build_dirs.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace tavrin::audio::plugins {
namespace {

namespace fs = std::filesystem;

// Tests copy bundles out of this build folder before they touch them, so links, truncated files
// and changed timestamps stay inside the temporary tree.
fs::path built() { return testing::binary_dir() / "tests" / "plugins"; }

// Class ids in the text form that format_cid writes: 16 bytes as 32 upper-case hex digits. The
// expected uids embed them verbatim, so the case matters.
const std::string SEPARATE_CID = "0123456789ABCDEF0123456789ABCDEF";
const std::string SINGLE_CID = "5151E000000000000000000000000001";

// Sets or unsets an environment variable for one test.
class EnvVar {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the environment changes.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left empty, since the code
  // under test can tell the two apart.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Asks whether this process already holds the library. RTLD_NOLOAD yields a handle only for a
// library that is resident, so the probe itself can never load one. The answer -1 stands for "not
// resident" and also for "no such symbol".
int probe(const fs::path& library, const char* name) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto f = reinterpret_cast<int (*)()>(dlsym(h, name));
  const int v = f ? f() : -1;
  // A successful RTLD_NOLOAD open still takes a reference, which has to be given back or the
  // library would stay pinned.
  dlclose(h);
  return v;
}

class ScanEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so even tests without the fixture have the real tool set as
  // the child program.
  void SetUp() override { scan::set_child_program(testing::binary_dir() / "tools" / "tavrin-plugins"); }
};
// GoogleTest takes ownership of the environment, hence no delete. Registering during static
// initialisation puts it in place before the tests run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ScanEnvironment);

// Gives each test a fresh tree with a CLAP side under "clap" and a VST3 side under "home/.vst3".
// Working bundles lie one folder down, so finding them requires recursion, and both sides contain
// links that lead back up.
class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept scan answers outlive the backend objects, so those of an earlier test must go before
    // this one starts.
    scan::clear_cache();
    fs::create_directories(root / "clap" / "nested");
    fs::create_directories(root / "home" / ".vst3" / "sub");
    // The extension here is ".vst3-not", which merely begins like the wanted one and must not
    // match.
    fs::create_directories(root / "home" / ".vst3" / "Plain.vst3-not");
    fs::copy_file(built() / "clap" / "tavrin_test.clap", root / "clap" / "nested" / "tavrin_test.clap");
    for (const char* broken : {"broken-init.clap", "version-0.clap", "no-factory.clap"})
      fs::copy_file(built() / "clap" / broken, root / "clap" / broken);
    // The upper-case extension keeps this text file from counting as a bundle. The temporary
    // stream closes at the end of the statement, so the content is on disk before any scan.
    std::ofstream(root / "clap" / "Foo.CLAP") << "not a bundle";
    // Link targets resolve from the link's own folder: "self" leads back to "clap", and a walk
    // that follows it without remembering visited folders would never end.
    fs::create_symlink(".", root / "clap" / "self");
    // Seen from "clap/nested", ".." is "clap", which makes a cycle across two levels.
    fs::create_symlink("..", root / "clap" / "nested" / "up");
    // A VST3 bundle is a folder, so it needs the recursive copy where a CLAP bundle is a single
    // file.
    fs::copy(built() / "vst3" / "TestFx.vst3", root / "home" / ".vst3" / "sub" / "TestFx.vst3",
             fs::copy_options::recursive);
    fs::copy(built() / "vst3" / "Broken.vst3", root / "home" / ".vst3" / "Broken.vst3", fs::copy_options::recursive);
    // From "home/.vst3/sub" two steps up is "home", so this cycle passes above the scanned folder
    // and comes back in through ".vst3".
    fs::create_symlink("../..", root / "home" / ".vst3" / "sub" / "loop");
  }
  // The child program, the timeout and the kept answers are process-wide. Tests change them, so
  // they are put back here for whatever test runs next.
  void TearDown() override {
    scan::set_child_program(testing::binary_dir() / "tools" / "tavrin-plugins");
    scan::set_bundle_timeout(std::chrono::seconds(10));
    scan::clear_cache();
  }

  tavrin::testing::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared first.
  fs::path root = dir_.path();
};

TEST_F(ScanTree, ScanAllListsEveryEffectOnceDespiteLinkCycles) {
  // Both variables steer the default search folders, so scan_all reaches the tree without being
  // handed any path.
  EnvVar clap_path("CLAP_PATH", (root / "clap").string());
  EnvVar home("HOME", (root / "home").string());
  logs::Capture capture;
  // The system's own plugin folders are scanned too; only what lies in the tree counts here.
  std::vector<PluginDescriptor> found = scan::scan_all();
  std::erase_if(found, [&](const PluginDescriptor& d) { return !d.path.starts_with(root.string()); });

  const std::string clap = (root / "clap" / "nested" / "tavrin_test.clap").string();
  const std::string vst3 = (root / "home" / ".vst3" / "sub" / "TestFx.vst3").string();
  // The comparison covers order as well as content: CLAP entries first, then VST3. A plugin
  // without a name is listed under its id, and one without a vendor gets an empty string.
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
  // A bundle reached a second time through a link would add entries and fail here.
  EXPECT_EQ(found, expected);

  const std::string broken_clap = (root / "clap" / "broken-init.clap").string();
  // Broken bundles do not end the scan; they leave a log line that carries the path and the
  // reason.
  EXPECT_TRUE(capture.has("clap: failed to load " + broken_clap + ": Plugin entry initialization failed"));
  const std::string old_clap = (root / "clap" / "version-0.clap").string();
  EXPECT_TRUE(
      capture.has("clap: failed to load " + old_clap + ": Incompatible CLAP version: plugin is v0.9.0, host is v1.2.2"));
  // A library without a plugin factory is treated as having nothing to offer: it is neither listed
  // nor logged.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("no-factory"), std::string::npos) << "silent";
  const std::string broken_vst3 = (root / "home" / ".vst3" / "Broken.vst3").string();
  EXPECT_TRUE(capture.has("vst3: " + broken_vst3 + ": ModuleEntry refused to initialise the module"));
}

TEST_F(ScanTree, ScanLoadsNothingIntoThisProcess) {
  // The counts show that both scans really opened the bundles; without them the -1 answers below
  // would prove nothing.
  EXPECT_EQ(clap_backend::ClapBackend().scan_dirs({root / "clap"}).size(), 4u);
  EXPECT_EQ(vst3_backend::Vst3Backend().scan_dirs({root / "home" / ".vst3"}).size(), 2u);
  EXPECT_EQ(probe(root / "clap" / "nested" / "tavrin_test.clap", "tavrin_probe_init_calls"), -1);
  EXPECT_EQ(probe(root / "home" / ".vst3" / "sub" / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so",
                  "tavrin_probe_entries"),
            -1);
}

TEST_F(ScanTree, BundlesThatCrashOrHangAreReportedAndTheOthersStillListed) {
  const fs::path extra = testing::binary_dir() / "tests" / "plugin-extra" / "clap-faulty";
  const fs::path dir = root / "faulty";
  fs::create_directories(dir);
  fs::copy_file(built() / "clap" / "tavrin_test.clap", dir / "good.clap");
  fs::copy_file(extra / "init-crash.clap", dir / "init-crash.clap");
  fs::copy_file(extra / "init-hang.clap", dir / "init-hang.clap");
  {
    // The first 4000 bytes of a working library: the loader maps past the end of the file.
    std::ifstream whole(built() / "clap" / "tavrin_test.clap", std::ios::binary);
    // The buffer is sized first because read fills existing characters and does not grow the
    // string.
    std::string head(4000, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir / "truncated.clap", std::ios::binary) << head;
  }
  // Bounds the wait for the hanging bundle, and is the source of the "3000 ms" in the expected
  // messages.
  scan::set_bundle_timeout(std::chrono::seconds(3));
  logs::Capture capture;
  const auto report = clap_backend::ClapBackend().scan_dirs_report({dir});

  // All four effects come from good.clap, so the faulty neighbours neither stopped the scan nor
  // added entries.
  ASSERT_EQ(report.found.size(), 4u);
  for (const auto& d : report.found) EXPECT_EQ(d.path, (dir / "good.clap").string());
  // Keyed by file name so that the order of failures does not matter. Looking up a missing name
  // yields an empty string, which then fails the comparison instead of throwing.
  std::map<std::string, std::string> failed;
  for (const auto& f : report.failed) failed[fs::path(f.path).filename().string()] = f.text;
  EXPECT_EQ(failed["init-crash.clap"], "crashed while being scanned (signal 11: Segmentation fault)");
  EXPECT_EQ(failed["init-hang.clap"], "gave no answer within 3000 ms; its scan was stopped");
  EXPECT_TRUE(capture.has("plugin scan: " + (dir / "init-hang.clap").string() +
                          ": gave no answer within 3000 ms; its scan was stopped"));
  // Cut short, the library is refused one way or another; never listed.
  const bool truncated_failed = failed.contains("truncated.clap");
  EXPECT_TRUE(truncated_failed || capture.has("clap: failed to load " + (dir / "truncated.clap").string()))
      << (truncated_failed ? failed["truncated.clap"] : "");
}

TEST_F(ScanTree, AnswersAreKeptUntilTheLoadedFileChanges) {
  const fs::path dir = root / "kept";
  // A folder of its own keeps the counts free of the fixture's other bundles.
  fs::create_directories(dir);
  fs::copy_file(built() / "clap" / "tavrin_test.clap", dir / "tavrin_test.clap");
  EXPECT_EQ(clap_backend::ClapBackend().scan_dirs({dir}).size(), 4u);
  // With no child to run, only kept answers can list anything.
  scan::set_child_program(root / "no-such-program");
  EXPECT_EQ(clap_backend::ClapBackend().scan_dirs({dir}).size(), 4u);
  const fs::path library = dir / "tavrin_test.clap";
  // Only the modification time moves and the bytes stay the same, so the time alone must be enough
  // to drop the kept answer. The scan then needs a child again, and none can be started.
  fs::last_write_time(library, fs::last_write_time(library) + std::chrono::seconds(5));
  const auto report = clap_backend::ClapBackend().scan_dirs_report({dir});
  EXPECT_TRUE(report.found.empty());
  // The assertion stops the test here if the list is empty, because the next line reads its first
  // element.
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_TRUE(report.failed[0].text.starts_with("could not start its scan")) << report.failed[0].text;
}

TEST_F(ScanTree, ScanAndActivationRefuseTheSameLinksOutOfThePluginFolders) {
  const fs::path inside = root / "inside";
  const fs::path outside = root / "outside";
  fs::create_directories(inside / "Linked.vst3" / "Contents" / "x86_64-linux");
  fs::create_directories(outside);
  fs::copy_file(built() / "clap" / "tavrin_test.clap", outside / "away.clap");
  // The link sits in the scanned folder but its target does not, so a check of the link's own path
  // alone would let it through.
  fs::create_symlink(outside / "away.clap", inside / "away.clap");
  // A bundle folder inside whose library is a link to one outside.
  fs::copy(built() / "vst3" / "TestFx.vst3", outside / "TestFx.vst3", fs::copy_options::recursive);
  fs::create_symlink(outside / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so",
                     inside / "Linked.vst3" / "Contents" / "x86_64-linux" / "Linked.so");
  // A link inside to a library also inside is fine.
  fs::copy_file(built() / "clap" / "tavrin_test.clap", inside / "real.clap");
  fs::create_symlink(inside / "real.clap", inside / "alias.clap");

  const auto clap = clap_backend::ClapBackend().scan_dirs_report({inside});
  const auto vst3 = vst3_backend::Vst3Backend().scan_dirs_report({inside});
  // Each bundle yields several effects; the set reduces them to one name per file.
  std::set<std::string> listed;
  for (const auto& d : clap.found) listed.insert(fs::path(d.path).filename().string());
  // The alias is listed under its own path beside the real file, so file links are not merged with
  // their targets.
  EXPECT_EQ(listed, (std::set<std::string>{"alias.clap", "real.clap"}));
  EXPECT_TRUE(vst3.found.empty());
  const std::string away = (inside / "away.clap").string();
  EXPECT_EQ(clap.failed,
            (std::vector<PluginBackend::Failure>{{away, "plugin path " + away + " is not in a plugin directory"}}));
  const std::string linked = (inside / "Linked.vst3").string();
  // The message names the resolved library, so the expected text goes through canonical too; the
  // temporary folder may itself lie behind a link.
  const std::string refusal =
      "plugin path " + linked + " loads " +
      fs::canonical(outside / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so").string() +
      ", which is not in a plugin directory";
  EXPECT_EQ(vst3.failed, (std::vector<PluginBackend::Failure>{{linked, refusal}}));

  // Activation asks the same question and gets the same answers.
  EXPECT_EQ(plugin_path::confine(PluginFormat::Clap, away, {inside}).error(), clap.failed[0].text);
  EXPECT_EQ(plugin_path::confine(PluginFormat::Vst3, linked, {inside}).error(), refusal);
  // On success the result is the resolved target, not the alias that was asked for.
  EXPECT_EQ(plugin_path::confine(PluginFormat::Clap, (inside / "alias.clap").string(), {inside}).value(),
            fs::canonical(inside / "real.clap"));
}

TEST_F(ScanTree, WalkTakesCaseSensitiveExtensionsAndDoesNotDescendIntoBundles) {
  // The walk reports Foo.vst3 and stops there, so Inner.vst3 must not appear, while the ordinary
  // folder "plain" is entered.
  fs::create_directories(root / "w" / "Foo.vst3" / "Inner.vst3");
  fs::create_directories(root / "w" / "plain" / "Deep.vst3");
  std::ofstream(root / "w" / "bar.VST3") << "";
  // For std::filesystem a name that consists of a leading dot and letters has no extension, so
  // this is not a bundle.
  std::ofstream(root / "w" / ".vst3") << "";
  std::vector<std::string> bundles;
  scan::walk(root / "w", "vst3", [&](const fs::path& p) { bundles.push_back(p.lexically_relative(root / "w")); });
  // Directory iteration has no specified order.
  std::sort(bundles.begin(), bundles.end());
  EXPECT_EQ(bundles, (std::vector<std::string>{"Foo.vst3", "plain/Deep.vst3"}));
  // A missing root is no error; the callback simply never runs.
  scan::walk(root / "missing", "vst3", [&](const fs::path&) { ADD_FAILURE(); });
}

TEST(ScanDirs, ClapPathPiecesComeFirstEmptyOnesIncluded) {
  EnvVar clap_path("CLAP_PATH", "/opt/a::/opt/b");
  EnvVar home("HOME", "/home/u");
  // The empty piece between the two colons stays as an empty path. None of these folders needs to
  // exist, since the CLAP list is not filtered.
  EXPECT_EQ(clap_backend::ClapBackend().search_dirs(),
            (std::vector<fs::path>{"/opt/a", "", "/opt/b", "/usr/lib/clap", "/usr/local/lib/clap", "/home/u/.clap"}));
}

TEST(ScanDirs, WithoutClapPathOrHomeOnlyTheSystemDirectories) {
  EnvVar clap_path("CLAP_PATH", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(clap_backend::ClapBackend().search_dirs(),
            (std::vector<fs::path>{"/usr/lib/clap", "/usr/local/lib/clap"}));
  // Which system folders exist depends on the machine, so each returned entry is checked instead
  // of a fixed list.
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
  // The home folder leads the VST3 list, whereas in the CLAP list it comes last.
  EXPECT_EQ(dirs.front(), home / ".vst3");
}

TEST(ClassIds, FormatAndParseRoundTrip) {
  // The casts are needed because values above 0x7F do not fit a signed char, and braces reject
  // narrowing.
  const char cid[16] = {0x01, 0x23, 0x45, 0x67, char(0x89), char(0xAB), char(0xCD), char(0xEF),
                        0x01, 0x23, 0x45, 0x67, char(0x89), char(0xAB), char(0xCD), char(0xEF)};
  EXPECT_EQ(vst3_backend::format_cid(cid), "0123456789ABCDEF0123456789ABCDEF");
  // Parsing accepts both cases although formatting writes upper case only.
  for (std::string_view text : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"}) {
    auto parsed = vst3_backend::parse_cid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(std::memcmp(parsed->data(), cid, 16), 0);
  }
  // In turn: 31 digits, 33 digits, a wrong digit in the first byte and one in the last. Both wrong
  // digits are the second of their pair, which catches a parser content with reading just the "0".
  for (std::string_view bad : {"0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDEF0",
                               "0G23456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCD0G"})
    EXPECT_FALSE(vst3_backend::parse_cid(bad)) << bad;
}

TEST(ClassIds, CStrStopsAtTheFirstZeroOrTheCapacity) {
  // There is no terminator in this array, so the capacity is all that ends the read.
  const char full[4] = {'a', 'b', 'c', 'd'};
  const char cut[4] = {'a', 0, 'c', 'd'};
  // 0xFF never occurs in UTF-8 and comes out as the three bytes of U+FFFD.
  const char bad[3] = {'a', char(0xFF), 0};
  EXPECT_EQ(vst3_backend::c_str(full, 4), "abcd");
  EXPECT_EQ(vst3_backend::c_str(cut, 4), "a");
  EXPECT_EQ(vst3_backend::c_str(bad, 3), "a\xEF\xBF\xBD");
}

TEST(Descriptors, JsonKeysInInterfaceOrder) {
  const PluginDescriptor d{"clap:/p:gain", PluginFormat::Clap, "/p", "gain", "Gain", "V", "1"};
  // Comparing the dumped text rather than JSON values also pins the key order.
  EXPECT_EQ(to_json(d).dump(),
            R"({"uid":"clap:/p:gain","format":"clap","path":"/p","pluginId":"gain","name":"Gain","vendor":"V","version":"1"})");
}

}  // namespace
}  // namespace tavrin::audio::plugins
