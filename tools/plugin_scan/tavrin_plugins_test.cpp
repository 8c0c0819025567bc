// The tool as a developer runs it, over the built test bundles.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/build_dirs.h"

namespace {

// popen hands the command to a shell, which is what makes the redirection work. Only standard
// output comes back, so the scan's warnings cannot mix with the JSON.
std::string run(const std::string& args, int& status) {
  const std::string bin = tavrin::testing::binary_dir().string();
  const std::string command = bin + "/tools/tavrin-plugins " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose waits for the tool to end and returns a wait status. WEXITSTATUS takes the exit code
  // out of it, so a tool that returns 2 gives 2 here.
  status = WEXITSTATUS(pclose(pipe));
  return out;
}

TEST(TavrinPlugins, ScanPrintsTheDescriptorsOfBothFormats) {
  const std::string dir = tavrin::testing::binary_dir().string() + "/tests/plugins";
  int status = -1;
  // A directory argument takes the tool's DIR branch, which appends VST3 results after the CLAP
  // ones. That order is why entry 0 is clap and entry 4 is vst3.
  const auto out = nlohmann::ordered_json::parse(run("scan " + dir, status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(out.size(), 6u);
  // ordered_json keeps keys in insertion order, so comparing the dumps checks the order of the
  // fields as well as their values.
  EXPECT_EQ(out[0].dump(), nlohmann::ordered_json::parse(R"({"uid": "clap:)" + dir +
                                                         R"(/clap/tavrin_test.clap:gain", "format": "clap", "path": ")" +
                                                         dir + R"(/clap/tavrin_test.clap", "pluginId": "gain",
      "name": "Test Gain", "vendor": "Tavrin Tests", "version": "1.0.0"})")
                               .dump());
  EXPECT_EQ(out[4]["format"], "vst3");
  EXPECT_EQ(out[4]["pluginId"], "0123456789ABCDEF0123456789ABCDEF");
}

TEST(TavrinPlugins, UsageWithoutACommand) {
  int status = -1;
  run("", status);
  EXPECT_EQ(status, 2);
}

}  // namespace
