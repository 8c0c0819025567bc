// Recordings made through `tavrin-engine run`, measured against the length of the run.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace {

namespace media = tavrin::audio::pipeline::file_reader::testing;

constexpr double AMPLITUDE = 0.5;

class EngineRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::filesystem::path(bin) / "tools" / "tavrin-engine";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  std::string write_graph(const std::string& name, const nlohmann::json& nodes, const nlohmann::json& edges) {
    nlohmann::json edge_list = nlohmann::json::array();
    for (const auto& e : edges) {
      edge_list.push_back(
          {{"id", e[0].get<std::string>() + ">" + e[1].get<std::string>()}, {"source", e[0]}, {"target", e[1]}});
    }
    const std::string path = dir_.file(name);
    std::ofstream(path) << nlohmann::json{{"nodes", nodes}, {"edges", edge_list}}.dump();
    return path;
  }

  nlohmann::json recording(const std::string& id) const {
    return {{"id", id}, {"kind", "fileRecording"}, {"data", {{"filePath", dir_.file(id + ".wav")}}}};
  }

  // The run's event lines; the exit status must be 0.
  std::vector<nlohmann::json> run(const std::string& args) {
    const std::string cmd = tool_.string() + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::vector<nlohmann::json> events;
    std::array<char, 65536> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) {
      auto event = nlohmann::json::parse(buf.data(), nullptr, false);
      if (event.is_object()) events.push_back(std::move(event));
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args;
    return events;
  }

  // Seconds recorded, from the recorder's final event.
  static std::optional<double> recorded_seconds(const std::vector<nlohmann::json>& events, const std::string& node) {
    for (const auto& e : events) {
      const auto& p = e["payload"];
      if (e["event"] == "audio://recorder_progress" && p.value("nodeId", "") == node && p.value("stopped", false)) {
        return p["frames"].get<double>() / p["sampleRate"].get<double>();
      }
    }
    return std::nullopt;
  }

  // `seconds` of a 1 kHz sine at AMPLITUDE in a stereo 48 kHz float WAV file.
  std::string sine_file(std::size_t seconds) const {
    const std::string path = dir_.file("sine.wav");
    std::vector<float> samples(2 * 48000 * seconds);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(AMPLITUDE *
                                      std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000.0));
    }
    media::write_f32_wav(path, 48000, 2, samples);
    return path;
  }

  media::TempDir dir_;
  std::filesystem::path tool_;
};

TEST_F(EngineRecording, AThreeSecondRunOfAFileRecordsThreeSeconds) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"in96.wav", {"-ar", "96000", "-ac", "2"}},
      {"in44.flac", {"-ar", "44100", "-ac", "2"}},
      {"in192.wav", {"-ar", "192000", "-ac", "2"}},
      {"in22.flac", {"-ar", "22050", "-ac", "1"}},
      {"in48.mp3", {"-ar", "48000", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k"}},
      {"in8.ogg", {"-ar", "8000", "-ac", "1", "-c:a", "libvorbis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string input = dir_.file(c.file);
    ASSERT_TRUE(media::ffmpeg_make(input, "sine=frequency=1000:duration=10", c.args));
    std::filesystem::remove(dir_.file("rec.wav"));
    const std::string graph =
        write_graph("run.json",
                    nlohmann::json::array(
                        {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}}, recording("rec")}),
                    nlohmann::json::array({{"f", "rec"}}));
    const auto seconds = recorded_seconds(run("run " + graph + " --seconds 3"), "rec");
    ASSERT_TRUE(seconds.has_value());
    // Never more than the run; a loaded machine may start the recorder late and lose some ticks.
    EXPECT_LT(*seconds, 3.1);
    EXPECT_GT(*seconds, 2.7);
  }
}

TEST_F(EngineRecording, RemovingTheOwnerOfASharedGainLeavesTheOtherRecordingAtItsLevel) {
  const std::string input = sine_file(10);
  const nlohmann::json file = {{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}};
  const nlohmann::json gain = {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6}}}};
  // "a" comes first, so it computes the gain and "b" reads it from "a".
  const std::string both = write_graph("both.json", nlohmann::json::array({file, gain, recording("a"), recording("b")}),
                                       nlohmann::json::array({{"f", "g"}, {"g", "a"}, {"g", "b"}}));
  const std::string only_b = write_graph("b.json", nlohmann::json::array({file, gain, recording("b")}),
                                         nlohmann::json::array({{"f", "g"}, {"g", "b"}}));
  run("run " + both + " --seconds 3 --at 1 reconcile " + only_b);

  SF_INFO info{};
  SNDFILE* rec = sf_open(dir_.file("b.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(rec, nullptr);
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(rec, all.data(), info.frames);
  sf_close(rec);
  const auto channels = static_cast<std::size_t>(info.channels);
  const auto rate = static_cast<std::size_t>(info.samplerate);
  ASSERT_GT(all.size(), channels * rate * 5 / 2);
  // The tone's level, in dB relative to the file's, in each 100 ms window from `from_s` to
  // `to_s` seconds.
  auto levels_db = [&](double from_s, double to_s) {
    std::vector<double> levels;
    const std::size_t window = rate / 10;
    for (auto at = static_cast<std::size_t>(from_s * static_cast<double>(rate));
         at + window <= static_cast<std::size_t>(to_s * static_cast<double>(rate)); at += window) {
      double sum = 0;
      for (std::size_t f = at; f < at + window; ++f) {
        const double sample = all[f * channels];
        sum += sample * sample;
      }
      levels.push_back(20.0 * std::log10(std::max(std::sqrt(sum / static_cast<double>(window)), 1e-10) /
                                         (AMPLITUDE / std::numbers::sqrt2)));
    }
    return levels;
  };
  // The file reader is an ordinary thread paced 120 ms ahead of the recorder's clock: on a loaded
  // machine it can come late and leave one window short of a block; every other window holds
  // the gain's level.
  auto at_level = [](const std::vector<double>& v) {
    return std::ranges::count_if(v, [](double l) { return std::abs(l + 6.0) <= 0.3; });
  };
  auto listed = [](const std::vector<double>& v) {
    std::string text;
    for (const double l : v) text += std::to_string(l).substr(0, 6) + " ";
    return text;
  };
  const double total_s = static_cast<double>(all.size() / channels) / static_cast<double>(rate);
  const auto before = levels_db(0.2, 0.9);                     // before the edit
  const auto after = levels_db(total_s - 1.0, total_s - 0.2);  // well after it
  ASSERT_GE(before.size(), 6U);
  ASSERT_GE(after.size(), 6U);
  EXPECT_GE(at_level(before) + 1, std::ssize(before)) << listed(before);
  EXPECT_GE(at_level(after) + 1, std::ssize(after)) << listed(after);
}

// Settings at the edge of what a graph or a live update can carry (1e39 reads as an infinity)
// never put a non-finite sample into a recording, nor more than +120 dB of gain.
TEST_F(EngineRecording, ExtremeSettingsRecordOnlyFiniteSamples) {
  const std::string input = sine_file(4);
  struct Case {
    std::string name;
    nlohmann::json file_data;  // of the audio file
    std::string kind;          // the effect between the file and the recording
    nlohmann::json data;
    nlohmann::json update;  // sent to the effect at 0.5 s when not null
  };
  const nlohmann::json compressor = {{"thresholdDb", -20}, {"ratio", 1},  {"attackMs", 1},
                                     {"releaseMs", 50},    {"kneeDb", 0}, {"makeupDb", 0}};
  const std::vector<Case> cases = {
      {"saturator threshold 1000 dB", {}, "saturator", {{"thresholdDb", 1000}, {"driveDb", 0}}, nullptr},
      {"channel balance 1e39 dB", {}, "channelBalance", {{"leftGainDb", 1e39}, {"rightGainDb", 0}}, nullptr},
      {"input volume 1e39", {{"volume", 1e39}}, "gain", {{"gainDb", 0}}, nullptr},
      {"gain +400 dB", {}, "gain", {{"gainDb", 400}}, nullptr},
      {"live gain 1e39 dB", {}, "gain", {{"gainDb", 0}}, {{"gainDb", 1e39}}},
      {"live compressor makeup 1e39 dB", {}, "compressor", compressor, {{"makeupDb", 1e39}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("rec.wav"));
    nlohmann::json file_data = c.file_data;
    file_data["filePath"] = input;
    const std::string graph =
        write_graph("extreme.json",
                    nlohmann::json::array({{{"id", "f"}, {"kind", "audioFile"}, {"data", file_data}},
                                           {{"id", "fx"}, {"kind", c.kind}, {"data", c.data}},
                                           recording("rec")}),
                    nlohmann::json::array({{"f", "fx"}, {"fx", "rec"}}));
    std::string args = "run " + graph + " --seconds 1.5";
    if (!c.update.is_null()) {
      const std::string update = dir_.file("update.json");
      std::ofstream(update) << c.update.dump();
      args += " --at 0.5 update fx " + update;
    }
    run(args);
    const std::vector<float> recorded = media::read_f32_wav(dir_.file("rec.wav"));
    ASSERT_GT(recorded.size(), 2u * 48000u) << "at least a second recorded";
    float peak = 0.0f;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      ASSERT_TRUE(std::isfinite(recorded[i])) << "sample " << i;
      peak = std::max(peak, std::fabs(recorded[i]));
    }
    EXPECT_LE(peak, static_cast<float>(AMPLITUDE) * 1e6f * 1.001f);
  }
}

}  // namespace
