// A hosted CLAP plugin run by the engine tool with real threads and its own main thread: an audio
// file through our test gain plugin into a recording, with a live parameter change; a dry path
// beside the plugin, held back by the plugin's latency; and a library outside the plugin
// directories, refused without being loaded.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace {

namespace fs = std::filesystem;
using tavrin::audio::pipeline::file_reader::testing::read_f32_wav;
using tavrin::audio::pipeline::file_reader::testing::TempDir;
using tavrin::audio::pipeline::file_reader::testing::write_f32_wav;

constexpr std::size_t RATE = 48000;

// The largest left sample of each window of `window` frames, skipping all-zero windows (the start
// of the recording, or a block the file reader did not deliver in time on a loaded machine).
std::vector<float> window_peaks(const std::vector<float>& recorded, std::size_t window) {
  std::vector<float> peaks;
  for (std::size_t at = 0; at + 2 * window <= recorded.size(); at += 2 * window) {
    float peak = 0.0f;
    for (std::size_t f = 0; f < window; ++f) peak = std::max(peak, std::fabs(recorded[at + 2 * f]));
    if (peak > 0.0f) peaks.push_back(peak);
  }
  return peaks;
}

std::string seen(const std::vector<float>& peaks) {
  std::ostringstream out;
  for (const float p : peaks) out << p << " ";
  return out.str();
}

class EnginePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = fs::path(bin) / "tools" / "tavrin-engine";
    plugins_ = fs::path(bin) / "tests" / "plugins" / "clap";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // A 1 kHz tone at 0.25 on both channels, 4 s.
    std::vector<float> samples(2 * 4 * RATE);
    for (std::size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] =
          static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / RATE));
    input_ = dir_.file("in.wav");
    write_f32_wav(input_, RATE, 2, samples);
    recording_ = dir_.file("out.wav");
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  // The graph: file → plugin → recording, and with `dry` also file → recording.
  std::string graph(const std::string& plugin_path, bool dry) {
    nlohmann::json edges = {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}},
                            {{"id", "e2"}, {"source", "fx"}, {"target", "o"}}};
    if (dry) edges.push_back({{"id", "e3"}, {"source", "f"}, {"target", "o"}});
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input_}}}},
          {{"id", "fx"},
           {"kind", "plugin"},
           {"data", {{"format", "clap"}, {"path", plugin_path}, {"pluginId", "gain"}, {"bypassed", false}}}},
          {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", recording_}}}}}},
        {"edges", edges}};
    return write("graph.json", doc.dump());
  }

  // The odd test CLAP's folder.
  static fs::path odd_plugins() {
    return fs::path(std::getenv("TAVRIN_BINARY_DIR")) / "tests" / "plugin-extra" / "clap-odd";
  }

  // `seconds` of a 997 Hz tone at 0.25 (`samples`), read by two outputs: through the odd CLAP's
  // `plugin_id` into `plugin_out` (recording_), and through a unity gain into "healthy-out"
  // (`healthy`); `graph` is the document's path.
  struct BesidePlugin {
    std::vector<float> samples;
    std::string healthy;
    std::string graph;
  };
  BesidePlugin file_beside_plugin(const std::string& plugin_id, const std::string& plugin_out, int seconds) {
    BesidePlugin out;
    out.samples.resize(2 * static_cast<std::size_t>(seconds) * RATE);
    for (std::size_t f = 0; f < out.samples.size() / 2; ++f)
      out.samples[2 * f] = out.samples[2 * f + 1] =
          static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / RATE));
    const std::string input = dir_.file("long.wav");
    write_f32_wav(input, RATE, 2, out.samples);
    out.healthy = dir_.file("healthy.wav");
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}},
          {{"id", "fx"},
           {"kind", "plugin"},
           {"data",
            {{"format", "clap"},
             {"path", (odd_plugins() / "odd.clap").string()},
             {"pluginId", plugin_id},
             {"bypassed", false}}}},
          {{"id", plugin_out}, {"kind", "fileRecording"}, {"data", {{"filePath", recording_}}}},
          {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", 0.0}}}},
          {{"id", "healthy-out"}, {"kind", "fileRecording"}, {"data", {{"filePath", out.healthy}}}}}},
        {"edges",
         {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}},
          {{"id", "e2"}, {"source", "fx"}, {"target", plugin_out}},
          {{"id", "e3"}, {"source", "f"}, {"target", "g"}},
          {{"id", "e4"}, {"source", "g"}, {"target", "healthy-out"}}}}};
    out.graph = write(plugin_id + ".json", doc.dump());
    return out;
  }

  // Runs the tool with the plugin search path `clap_path` (and a home of the test's own);
  // returns its exit status and standard error. `args` may send standard output elsewhere;
  // `wrapper` comes before the tool's path.
  std::pair<int, std::string> run(const std::string& clap_path, const std::string& args,
                                  const std::string& wrapper = "") {
    const std::string err = dir_.file("stderr.txt");
    const std::string cmd = "CLAP_PATH='" + clap_path + "' HOME='" + dir_.file("home") + "' " + wrapper +
                            tool_.string() + " >/dev/null " + args + " 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    std::ostringstream text;
    text << std::ifstream(err).rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  TempDir dir_;
  fs::path tool_;
  fs::path plugins_;
  std::string input_;
  std::string recording_;
};

TEST_F(EnginePlugin, FileThroughThePluginWithALiveParameterChange) {
  const std::string g = graph((plugins_ / "tavrin_test.clap").string(), false);
  const std::string update = write("update.json", R"({"pluginParams": {"1": 0.5}})");
  const auto [status, err] = run(plugins_.string(), "run " + g + " --seconds 1.8 --at 0.9 update fx " + update);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("plugin failed to load"), std::string::npos) << err;
  const auto peaks = window_peaks(read_f32_wav(recording_), 256);
  ASSERT_GT(peaks.size(), RATE / 256) << "at least a second recorded";
  const auto near = [](float p, float v) { return std::fabs(p - v) <= 0.002f; };
  std::size_t i = 0;
  while (i < peaks.size() && near(peaks[i], 0.25f)) ++i;
  const std::size_t before = i;
  while (i < peaks.size() && !near(peaks[i], 0.125f)) ++i;
  const std::size_t between = i - before;
  while (i < peaks.size() && near(peaks[i], 0.125f)) ++i;
  EXPECT_GE(before, 3 * RATE / (10 * 256)) << seen(peaks);
  // The change reaches the plugin at the next block.
  EXPECT_LE(between * 256, 1024u + 256u) << seen(peaks);
  EXPECT_EQ(i, peaks.size()) << "it stays changed: " << seen(peaks);
}

TEST_F(EnginePlugin, ADryPathBesideThePluginIsHeldBackByItsLatency) {
  // Aligned, the two paths add up to twice the tone; 64 frames apart (4/3 periods) they would
  // give the tone's own peak.
  const std::string g = graph((plugins_ / "tavrin_test.clap").string(), true);
  const auto [status, err] = run(plugins_.string(), "run " + g + " --seconds 1.2");
  ASSERT_EQ(status, 0) << err;
  const auto peaks = window_peaks(read_f32_wav(recording_), 960);
  ASSERT_GT(peaks.size(), 20u);
  const auto aligned = std::ranges::count_if(peaks, [](float p) { return std::fabs(p - 0.5f) <= 0.002f; });
  // The first windows may hold the plugin's initial silence.
  EXPECT_GE(static_cast<std::size_t>(aligned), peaks.size() - 2) << seen(peaks);
}

TEST_F(EnginePlugin, ALibraryOutsideThePluginDirectoriesIsRefused) {
  const std::string elsewhere = dir_.file("elsewhere.clap");
  fs::copy_file(plugins_ / "tavrin_test.clap", elsewhere);
  const std::string empty_dir = dir_.file("plugins");
  fs::create_directories(empty_dir);
  for (const std::string& path : {elsewhere, (plugins_ / "tavrin_test.clap").string()}) {
    fs::remove(recording_);
    const std::string g = graph(path, false);
    const auto [status, err] = run(empty_dir, "run " + g + " --seconds 0.8");
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find("plugin failed to load"), std::string::npos) << err;
    EXPECT_NE(err.find("plugin path " + path + " is not in a plugin directory"), std::string::npos) << err;
    // The node is silent.
    const auto recorded = read_f32_wav(recording_);
    EXPECT_GT(recorded.size(), RATE / 4);
    EXPECT_TRUE(std::ranges::all_of(recorded, [](float s) { return s == 0.0f; }));
  }
}

}  // namespace

namespace {

// A plugin slower than real time in one output's path must not starve another output that reads
// the same file: the recording beside it holds every frame of the file, and the slow one's losses
// are told.
TEST_F(EnginePlugin, ASlowPluginLeavesTheRecordingBesideItWhole) {
  const fs::path odd = odd_plugins();
  const auto [samples, healthy, g] = file_beside_plugin("slow", "slow-out", 8);
  const auto [status, err] = run(odd.string(), "run " + g + " --seconds 4");
  ASSERT_EQ(status, 0) << err;
  const std::string departure =
      tavrin::audio::pipeline::file_reader::testing::departure_from(read_f32_wav(healthy), samples, 2, RATE);
  EXPECT_TRUE(departure.empty()) << departure;
  EXPECT_NE(err.find("input consumer does not take its audio; its frames are dropped output=\"slow-out\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("output=\"healthy-out\""), std::string::npos) << err;
}

}  // namespace

namespace {

// A plugin that never returns from its process call in a recording's path is given up within
// a second: its recording goes on with silence where the plugin was and is finalised, the
// recording beside it holds every frame of the file, the node is told, and the run ends.
TEST_F(EnginePlugin, APluginThatHangsInItsProcessCallIsGivenUp) {
  const fs::path odd = odd_plugins();
  const auto [samples, healthy, g] = file_beside_plugin("hang", "hung-out", 6);
  // Left to hang, the run never ends: the bound below turns that into a failure.
  const std::string out = dir_.file("stdout.txt");
  const auto [status, err] = run(odd.string(), "run " + g + " --seconds 4 >'" + out + "'", "timeout -s KILL 60 ");
  ASSERT_EQ(status, 0) << err;
  std::vector<nlohmann::json> events;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.contains("event")) events.push_back(std::move(parsed));
  }

  const auto told = std::ranges::find_if(events, [](const nlohmann::json& e) {
    return e["event"] == "audio://node_error" && e["payload"]["nodeId"] == "fx";
  });
  ASSERT_NE(told, events.end()) << err;
  const std::string text = (*told)["payload"]["error"].get<std::string>();
  EXPECT_NE(text.find("plugin \"hang\""), std::string::npos) << text;
  EXPECT_NE(text.find("did not return from its process call within 1000 ms"), std::string::npos) << text;
  EXPECT_NE(err.find("plugin did not return from its process call; its node is silent from now on"), std::string::npos)
      << err;

  // The plugin's recording: its first second of sound, then silence, on to the end of the run,
  // finalised with the silence counted.
  const auto hung = read_f32_wav(recording_);
  ASSERT_GE(hung.size(), 2 * 3 * RATE) << "the recording went on";
  const auto first_sound = std::ranges::find_if(hung, [](float s) { return s != 0.0f; });
  ASSERT_NE(first_sound, hung.end());
  const auto last_sound = std::find_if(hung.rbegin(), hung.rend(), [](float s) { return s != 0.0f; });
  const auto sounding = static_cast<std::size_t>(std::distance(first_sound, last_sound.base())) / 2;
  EXPECT_NEAR(static_cast<double>(sounding), static_cast<double>(RATE), 2048.0);
  nlohmann::json end;
  for (const nlohmann::json& e : events) {
    if (e["event"] == "audio://recorder_progress" && e["payload"]["nodeId"] == "hung-out" &&
        e["payload"].value("stopped", false))
      end = e["payload"];
  }
  ASSERT_TRUE(end.is_object()) << "finalised";
  EXPECT_GE(end.value("paddedFrames", std::uint64_t{0}), 2 * RATE) << end.dump();
  EXPECT_NE(err.find("its instance and thread are left behind"), std::string::npos) << err;

  const std::string departure =
      tavrin::audio::pipeline::file_reader::testing::departure_from(read_f32_wav(healthy), samples, 2, 3 * RATE);
  EXPECT_TRUE(departure.empty()) << departure;
}

}  // namespace

namespace {

// A plugin that never returns from its destroy call does not keep the program from ending: the
// instance is named once its teardown outlasts the bound, the program ends without the main
// thread it holds, and the recording was finalised before.
TEST_F(EnginePlugin, APluginThatHangsInItsDestroyCallIsLeftBehind) {
  const fs::path odd = odd_plugins();
  const nlohmann::json doc = {
      {"nodes",
       {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input_}}}},
        {{"id", "fx"},
         {"kind", "plugin"},
         {"data",
          {{"format", "clap"},
           {"path", (odd / "odd.clap").string()},
           {"pluginId", "hang-destroy"},
           {"bypassed", false}}}},
        {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", recording_}}}}}},
      {"edges",
       {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}}, {{"id", "e2"}, {"source", "fx"}, {"target", "o"}}}}};
  const std::string g = write("hang-destroy.json", doc.dump());
  // Left to hang, the run never ends: the bound below turns that into a failure.
  const auto [status, err] = run(odd.string(), "run " + g + " --seconds 1.5", "timeout -s KILL 60 ");
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("plugin instance has not returned from its teardown; the main thread is held by it and the "
                     "instance is left to it instance=\"hang-destroy in " +
                     (odd / "odd.clap").string() + "\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the main thread is held by a plugin's teardown; the program ends without it"), std::string::npos)
      << err;
  const auto peaks = window_peaks(read_f32_wav(recording_), 960);
  EXPECT_GT(peaks.size(), 50u * 12 / 10) << "at least 1.2 s recorded";
}

}  // namespace
