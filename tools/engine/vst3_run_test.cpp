// A VST3 effect in a running graph: file → TestFx gain → recording through `tavrin-engine run`,
// the plugin installed under a private $HOME/.vst3, its saved state restored at start and a live
// "pluginParams" edit half-way; and a plugin path outside the plugin directories refused.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace {

namespace fs = std::filesystem;
using tavrin::audio::pipeline::file_reader::testing::TempDir;
using tavrin::audio::pipeline::file_reader::testing::write_f32_wav;

constexpr std::uint32_t SAMPLE_RATE = 48000;
const std::string SEPARATE = "0123456789ABCDEF0123456789ABCDEF";

class Vst3Run : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = fs::path(bin) / "tools" / "tavrin-engine";
    built_bundle_ = fs::path(bin) / "tests" / "plugins" / "vst3" / "TestFx.vst3";
    // A copy, not a link: the path is resolved before it is checked against the directories.
    home_ = fs::path(dir_.file("home"));
    installed_ = home_ / ".vst3" / "TestFx.vst3";
    fs::create_directories(installed_ / "Contents" / "x86_64-linux");
    fs::copy_file(built_bundle_ / "Contents" / "x86_64-linux" / "TestFx.so",
                  installed_ / "Contents" / "x86_64-linux" / "TestFx.so");
    std::vector<float> samples(2 * 3 * SAMPLE_RATE, 0.25f);
    write_f32_wav(dir_.file("in.wav"), SAMPLE_RATE, 2, samples);
  }

  std::string graph(const fs::path& plugin, const std::string& state) {
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", dir_.file("in.wav")}}}},
          {{"id", "fx"},
           {"kind", "plugin"},
           {"data", {{"format", "vst3"}, {"path", plugin.string()}, {"pluginId", SEPARATE}, {"state", state}}}},
          {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", dir_.file("out.wav")}}}}}},
        {"edges",
         {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}}, {{"id", "e2"}, {"source", "fx"}, {"target", "o"}}}}};
    const std::string path = dir_.file("graph.json");
    std::ofstream(path) << doc.dump();
    return path;
  }

  // Runs the tool with $HOME at the private home; its log lines (standard error) and exit status.
  std::pair<std::string, int> run(const std::string& args) {
    const std::string cmd =
        "HOME='" + home_.string() + "' " + tool_.string() + " " + args + " 2>'" + dir_.file("err.txt") + "' >/dev/null";
    const int status = std::system(cmd.c_str());
    std::ifstream err(dir_.file("err.txt"));
    std::stringstream text;
    text << err.rdbuf();
    return {text.str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Left-channel samples of the recording.
  std::vector<float> recorded_left() {
    SF_INFO info{};
    SNDFILE* f = sf_open(dir_.file("out.wav").c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> left;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(all[i]);
    return left;
  }

  TempDir dir_;
  fs::path tool_, built_bundle_, home_, installed_;
};

TEST_F(Vst3Run, ThePluginShapesTheRecordingFromItsSavedStateAndALiveEdit) {
  // Saved gain 0.25 normalized (×0.5); the edit sets 1.0 (×2).
  const std::string g = graph(installed_, SEPARATE + "|AAAAAAAA0D8=.");
  const std::string edit = dir_.file("edit.json");
  std::ofstream(edit) << R"({"pluginParams": {"100": 1.0}})";
  const auto [log, status] = run("run " + g + " --seconds 2 --at 1 update fx " + edit);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("plugin failed to load"), std::string::npos) << log;

  const auto left = recorded_left();
  ASSERT_GT(left.size(), SAMPLE_RATE) << "at least a second recorded";
  std::size_t halved = 0, doubled = 0, other = 0;
  for (float v : left) {
    if (v == 0.0f) continue;  // before the file's first block
    if (std::abs(v - 0.125f) < 1e-6f)
      ++halved;
    else if (std::abs(v - 0.5f) < 1e-6f)
      ++doubled;
    else
      ++other;
  }
  EXPECT_GT(halved, SAMPLE_RATE / 4) << "the restored state ran first";
  EXPECT_GT(doubled, SAMPLE_RATE / 4) << "the edit took over";
  EXPECT_EQ(other, 0u);
  // No sample at the restored gain follows the edit.
  const auto first_doubled = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v - 0.5f) < 1e-6f; });
  EXPECT_EQ(std::find_if(first_doubled, left.end(), [](float v) { return std::abs(v - 0.125f) < 1e-6f; }), left.end());
}

TEST_F(Vst3Run, APluginOutsideThePluginDirectoriesIsRefused) {
  const auto [log, status] = run("run " + graph(built_bundle_, SEPARATE + "|AAAAAAAA0D8=.") + " --seconds 1");
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("is not in a plugin directory"), std::string::npos) << log;
  for (float v : recorded_left()) ASSERT_GT(std::abs(v - 0.125f), 1e-6f) << "the plugin never processed";
}

}  // namespace
