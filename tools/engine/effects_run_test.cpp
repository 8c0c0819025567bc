// Every built-in effect of the dynamics, time-based and repair kinds, run by the engine tool
// with real threads: an audio file through the effect into a recording, with one live update
// halfway. The recording shows the effect and the moment the update took hold.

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
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace {

using tavrin::audio::pipeline::file_reader::testing::read_f32_wav;
using tavrin::audio::pipeline::file_reader::testing::TempDir;
using tavrin::audio::pipeline::file_reader::testing::write_f32_wav;

constexpr std::size_t RATE = 48000;
constexpr std::size_t BLOCK = 1024;

struct Case {
  std::string name;
  std::string kind;
  nlohmann::json data;
  nlohmann::json update;
  std::function<float(std::size_t frame)> input;  // both channels, 4 s
  std::size_t window;                             // frames per measured window
  float before;                                   // the window peak before the update
  float after_lo;                                 // ... and the range it lies in after it
  float after_hi;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

float sine(double frequency, double amplitude, std::size_t frame) {
  return static_cast<float>(amplitude *
                            std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(frame) / RATE));
}

std::vector<Case> cases() {
  const auto tone = [](std::size_t f) { return sine(1000.0, 0.5, f); };
  return {
      {"limiter", "limiter", {{"ceilingDb", -12}, {"lookaheadMs", 5}, {"releaseMs", 50}}, {{"ceilingDb", -20}},
       tone, 256, 0.251189f, 0.099f, 0.101f},
      {"compressor",
       "compressor",
       {{"thresholdDb", 0}, {"ratio", 1}, {"attackMs", 1}, {"releaseMs", 50}, {"kneeDb", 0}, {"makeupDb", 0}},
       {{"makeupDb", -6}},
       tone, 256, 0.5f, 0.2495f, 0.2515f},
      {"noise gate closing further",
       "noiseGate",
       {{"thresholdDb", 0}, {"rangeDb", -6}, {"attackMs", 1}, {"holdMs", 0}, {"releaseMs", 1}},
       {{"rangeDb", -20}},
       tone, 256, 0.250594f, 0.0495f, 0.0505f},
      // 1.5 ms is one and a half periods of 1 kHz: half wet cancels the tone.
      {"delay", "delay", {{"timeMs", 1.5}, {"feedback", 0}, {"mix", 0}}, {{"mix", 0.5}}, tone, 256, 0.5f, 0.0f,
       0.002f},
      {"reverb", "reverb", {{"roomSize", 0.5}, {"damping", 0.5}, {"width", 1}, {"mix", 0}}, {{"mix", 1}}, tone, 256,
       0.5f, 0.0f, 0.45f},
      // A 200 Hz tone with a small spike on every fourth crest: left alone at the lowest
      // sensitivity, repaired at the highest.
      {"declick",
       "declick",
       {{"sensitivity", 0}, {"maxWidthMs", 2}},
       {{"sensitivity", 1}},
       [](std::size_t f) { return sine(200.0, 0.1, f) + (f % 960 == 60 ? 0.05f : 0.0f); },
       960, 0.15f, 0.095f, 0.105f},
      {"de-esser",
       "deEsser",
       {{"frequency", 2000}, {"thresholdDb", -40}, {"ratio", 1}},
       {{"ratio", 12}},
       [](std::size_t f) { return sine(8000.0, 0.5, f); },
       256, 0.433013f, 0.0f, 0.05f},  // six samples a period: the largest is 0.5 x sin 60°
  };
}

class EngineEffects : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::filesystem::path(bin) / "tools" / "tavrin-engine";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  // Runs the tool; returns its standard output lines and exit status.
  std::pair<std::vector<std::string>, int> run(const std::string& args) {
    const std::string cmd = tool_.string() + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    const int status = ::pclose(pipe);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  TempDir dir_;
  std::filesystem::path tool_;
};

TEST_P(EngineEffects, FileThroughTheEffectIntoARecordingWithALiveUpdate) {
  const Case& c = GetParam();
  std::vector<float> samples(2 * 4 * RATE);
  for (std::size_t f = 0; f < samples.size() / 2; ++f) samples[2 * f] = samples[2 * f + 1] = c.input(f);
  const std::string input = dir_.file("in.wav");
  write_f32_wav(input, RATE, 2, samples);
  const std::string recording = dir_.file("out.wav");
  nlohmann::json data = c.data;
  data["bypassed"] = false;
  const nlohmann::json doc = {
      {"nodes",
       {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}},
        {{"id", "fx"}, {"kind", c.kind}, {"data", data}},
        {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", recording}}}}}},
      {"edges", {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}}, {{"id", "e2"}, {"source", "fx"}, {"target", "o"}}}}};
  const std::string graph = write("graph.json", doc.dump());
  const std::string update = write("update.json", c.update.dump());

  const auto [lines, status] = run("run " + graph + " --seconds 1.8 --at 0.9 update fx " + update);
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
  const bool dynamics = c.kind == "limiter" || c.kind == "compressor" || c.kind == "noiseGate";
  bool reduction_reported = false;
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "audio://gr")
      reduction_reported = reduction_reported || event["payload"].value("nodeId", "") == "fx";
  }
  EXPECT_EQ(reduction_reported, dynamics) << "\"audio://gr\" for the node";

  const std::vector<float> recorded = read_f32_wav(recording);
  ASSERT_GT(recorded.size(), 2 * RATE) << "at least a second recorded";
  // Per window, the largest left sample.
  std::vector<float> peaks;
  for (std::size_t at = 0; at + 2 * c.window <= recorded.size(); at += 2 * c.window) {
    float peak = 0.0f;
    for (std::size_t f = 0; f < c.window; ++f) {
      peak = std::max(peak, std::fabs(recorded[at + 2 * f]));
      // The reverb's two chains differ; every other effect here treats both channels alike.
      if (c.kind != "reverb") {
        ASSERT_EQ(recorded[at + 2 * f], recorded[at + 2 * f + 1]) << "both channels alike";
      }
    }
    // All-zero windows are the start of the recording, or a block the file reader did not
    // deliver in time on a loaded machine; neither says anything about the effect.
    if (peak > 0.0f) peaks.push_back(peak);
  }
  const auto is_before = [&](float p) { return std::fabs(p - c.before) <= 0.004f; };
  const auto is_after = [&](float p) { return p >= c.after_lo && p <= c.after_hi; };
  std::size_t i = 0;
  while (i < peaks.size() && !is_before(peaks[i])) ++i;
  const std::size_t first_before = i;
  while (i < peaks.size() && is_before(peaks[i])) ++i;
  const std::size_t first_between = i;
  while (i < peaks.size() && !is_after(peaks[i])) ++i;
  const std::size_t first_after = i;
  while (i < peaks.size() && is_after(peaks[i])) ++i;
  std::ostringstream seen;
  for (const float p : peaks) seen << p << " ";
  EXPECT_GE(first_between - first_before, 3 * RATE / (10 * c.window)) << seen.str();
  // The change takes at most one block beyond the window it falls in (the gate's release and
  // the reverb's level need a few hundred frames of it).
  EXPECT_LE((first_after - first_between) * c.window, BLOCK + c.window) << seen.str();
  EXPECT_GE(i - first_after, 3 * RATE / (10 * c.window)) << seen.str();
  EXPECT_EQ(i, peaks.size()) << "it stays changed: " << seen.str();
}

// One NaN sample in the input of every kind that keeps state: the recording is finite throughout
// and, a little after the NaN, back at the level the effect gave before it; the bad sample is
// counted. All kinds run at once.
TEST(EngineEffectsNonFinite, EveryStatefulKindRecoversFromOneNaNSample) {
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const auto tool = std::filesystem::path(bin) / "tools" / "tavrin-engine";
  TempDir dir;
  constexpr double NAN_AT_S = 1.2;  // past the glitch report's first second
  constexpr double RUN_S = 3.0;
  std::vector<float> samples(2 * 4 * RATE);
  for (std::size_t f = 0; f < samples.size() / 2; ++f) samples[2 * f] = samples[2 * f + 1] = sine(1000.0, 0.5, f);
  samples[2 * static_cast<std::size_t>(NAN_AT_S * RATE)] = std::numeric_limits<float>::quiet_NaN();
  const std::string input = dir.file("in.wav");
  write_f32_wav(input, RATE, 2, samples);

  struct Kind {
    std::string kind;
    nlohmann::json data;
  };
  const std::vector<Kind> kinds = {
      {"eq", {{"gainsDb", std::vector<double>(10, 0.0)}}},
      {"limiter", {{"ceilingDb", -12}, {"lookaheadMs", 5}, {"releaseMs", 50}}},
      {"compressor",
       {{"thresholdDb", -20}, {"ratio", 4}, {"attackMs", 1}, {"releaseMs", 50}, {"kneeDb", 0}, {"makeupDb", 0}}},
      {"noiseGate", {{"thresholdDb", -30}, {"rangeDb", -60}, {"attackMs", 1}, {"holdMs", 0}, {"releaseMs", 1}}},
      {"delay", {{"timeMs", 100}, {"feedback", 0.5}, {"mix", 0.5}}},
      {"reverb", {{"roomSize", 0.5}, {"damping", 0.5}, {"width", 1}, {"mix", 0.5}}},
      {"declick", {{"sensitivity", 1}, {"maxWidthMs", 2}}},
      {"deEsser", {{"frequency", 2000}, {"thresholdDb", -40}, {"ratio", 4}}},
      {"levelMeter", nlohmann::json::object()},
      {"lufsMeter", nlohmann::json::object()},
  };
  struct Run {
    FILE* pipe;
    std::string recording;
    std::string log;
  };
  std::vector<Run> runs;
  for (const Kind& k : kinds) {
    nlohmann::json data = k.data;
    data["bypassed"] = false;
    Run run{nullptr, dir.file(k.kind + ".wav"), dir.file(k.kind + ".log")};
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}},
          {{"id", "fx"}, {"kind", k.kind}, {"data", data}},
          {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", run.recording}}}}}},
        {"edges",
         {{{"id", "e1"}, {"source", "f"}, {"target", "fx"}}, {{"id", "e2"}, {"source", "fx"}, {"target", "o"}}}}};
    const std::string graph = dir.file(k.kind + ".json");
    std::ofstream(graph) << doc.dump();
    const std::string cmd = tool.string() + " run " + graph + " --seconds " + std::to_string(RUN_S) + " 2>" + run.log;
    run.pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(run.pipe, nullptr);
    runs.push_back(run);
  }
  std::vector<std::string> outputs;
  std::vector<int> statuses;
  for (Run& r : runs) {
    std::string out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), r.pipe) != nullptr) out += buf.data();
    const int status = ::pclose(r.pipe);
    outputs.push_back(out);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].kind);
    ASSERT_EQ(statuses[i], 0) << outputs[i];
    const std::vector<float> recorded = read_f32_wav(runs[i].recording);
    ASSERT_GT(recorded.size(), static_cast<std::size_t>(2 * (NAN_AT_S + 0.9) * RATE)) << "recorded well past the NaN";
    for (const float s : recorded) ASSERT_TRUE(std::isfinite(s));
    // The recording starts when the file does. The level of each 100 ms window: before the NaN,
    // and from 0.5 s after it to the end, where nearly every window is back at the level before
    // (a window may hold a block the file reader delivered late on a loaded machine).
    const auto window_rms = [&](double from_s, double to_s) {
      std::vector<double> levels;
      const std::size_t window = RATE / 10;
      const auto end = std::min(recorded.size() / 2, static_cast<std::size_t>(to_s * RATE));
      for (auto at = static_cast<std::size_t>(from_s * RATE); at + window <= end; at += window) {
        double sum = 0;
        for (std::size_t f = at; f < at + window; ++f)
          sum += static_cast<double>(recorded[2 * f]) * static_cast<double>(recorded[2 * f]);
        levels.push_back(std::sqrt(sum / static_cast<double>(window)));
      }
      return levels;
    };
    std::vector<double> before = window_rms(0.5, 1.1);
    ASSERT_FALSE(before.empty());
    std::nth_element(before.begin(), before.begin() + std::ssize(before) / 2, before.end());
    const double level = before[before.size() / 2];
    const std::vector<double> after = window_rms(NAN_AT_S + 0.5, static_cast<double>(recorded.size() / 2) / RATE);
    ASSERT_GE(after.size(), 3u);
    std::string seen;
    for (const double l : after) seen += std::to_string(l / level).substr(0, 5) + " ";
    EXPECT_GT(level, 0.03);
    const auto back = std::ranges::count_if(after, [&](double l) { return std::fabs(l - level) <= 0.05 * level; });
    EXPECT_GE(back + 1, std::ssize(after)) << "relative levels after the NaN: " << seen;
    std::ostringstream log;
    log << std::ifstream(runs[i].log).rdbuf();
    const std::string logged = log.str();
    EXPECT_NE(logged.find("NON_FINITE_INPUT_SAMPLES"), std::string::npos) << logged;
    if (kinds[i].kind == "lufsMeter") {
      // The loudness measured over the whole run stays a number.
      nlohmann::json last;
      std::istringstream lines(outputs[i]);
      for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "audio://lufs") last = event["payload"];
      }
      ASSERT_TRUE(last.is_object()) << outputs[i];
      EXPECT_TRUE(last["integrated"].is_number()) << last.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineEffects, ::testing::ValuesIn(cases()), [](const auto& param_info) {
  std::string name = param_info.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
