// Recordings made through `tavrin-engine run`, measured against the length of the run.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_media.h"

namespace {

namespace media = tavrin::audio::pipeline::file_reader::testing;

constexpr double AMPLITUDE = 0.5;

// What is wrong with a run of 100 ms window levels (dB relative to the file) that should hold
// `level`; empty when nothing is. A window above the level means the gain was lost, and windows
// of silence throughout that its cut was never filled. On a loaded machine the file reader, an
// ordinary thread paced ahead of the recorder's clock, can come late and leave windows short or
// empty: windows below the level are the machine's as long as most hold it.
std::string level_fault(std::vector<double> levels, double level) {
  std::string listed;
  for (const double l : levels) listed += std::to_string(l).substr(0, 6) + " ";
  if (levels.empty()) return "no windows";
  if (std::ranges::any_of(levels, [&](double l) { return l > level + 0.3; }))
    return "a window above the level: " + listed;
  std::ranges::nth_element(levels, levels.begin() + std::ssize(levels) / 2);
  if (std::abs(levels[levels.size() / 2] - level) > 0.3) return "most windows off the level: " + listed;
  return {};
}

// The "source rate anomaly" lines of a log whose consumer read off the clock's rate (by more than a
// block and a half): what a cut that nobody fills shows. A reader that only came late and then
// filled its ring ahead is not one of them, nor is any line once the machine made the clock late.
std::vector<std::string> consumer_rate_anomalies(const std::string& log) {
  std::vector<std::string> found;
  if (log.find("CLOCK_LATE_BLOCKS") != std::string::npos) return found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("source rate anomaly") == std::string::npos) continue;
    auto field = [&](const std::string& name) {
      const auto at = line.find(" " + name + "=");
      return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + name.size() + 2);
    };
    if (std::abs(field("consumed_frames") - field("expected_frames")) > 1.5 * 128) found.push_back(line);
  }
  return found;
}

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
    // About the run: the graph runs a moment before the tool's clock starts (its answer comes once
    // it runs) and until the stop has reached its workers, each up to a tenth of a second on a
    // loaded machine (3.104 and 3.19 s seen); a loaded machine may also start the recorder late
    // and lose some ticks. A recorder that wrote blocks twice would record far more.
    EXPECT_LT(*seconds, 3.3);
    EXPECT_GT(*seconds, 2.7);
  }
}

// Ended by a signal in the middle of a long run, the tool still finishes every recording: the
// WAV header counts the frames the file holds, the FLAC stream information its samples, and the
// Ogg stream ends with its end-of-stream page.
TEST_F(EngineRecording, ASignalFinishesEveryRecording) {
  const std::string input = sine_file(20);
  const auto rec = [&](const std::string& id, const std::string& file, nlohmann::json format) {
    return nlohmann::json{{"id", id},
                          {"kind", "fileRecording"},
                          {"data", {{"filePath", dir_.file(file)}, {"format", std::move(format)}}}};
  };
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    for (const char* file : {"s.wav", "s.flac", "s.ogg"}) std::filesystem::remove(dir_.file(file));
    const std::string graph = write_graph(
        "signal.json",
        nlohmann::json::array({{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}},
                               rec("w", "s.wav", {{"kind", "wav"}, {"bitDepth", "i16"}}),
                               rec("fl", "s.flac", {{"kind", "flac"}, {"bitDepth", "i16"}, {"compression", "fast"}}),
                               rec("op", "s.ogg", {{"kind", "opus"}, {"bitrate", 96000}, {"application", "audio"}})}),
        nlohmann::json::array({{"f", "w"}, {"f", "fl"}, {"f", "op"}}));
    tavrin::testing::ChildProcess tool({tool_.string(), "run", graph, "--seconds", "60"}, {.report_fd = 1});
    ASSERT_TRUE(tool.started());
    // Every recorder has reported a second of audio.
    std::set<std::string> going;
    while (going.size() < 3) {
      const auto line = tool.read_line(std::chrono::seconds(30));
      ASSERT_TRUE(line.has_value()) << "the recorders report progress";
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "audio://recorder_progress" &&
          event["payload"].value("frames", 0) >= 48000)
        going.insert(event["payload"].value("nodeId", ""));
    }
    ASSERT_EQ(::kill(tool.pid(), signal), 0);
    std::optional<double> stopped_at;
    while (const auto line = tool.read_line(std::chrono::seconds(30))) {
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "audio://recorder_progress" &&
          event["payload"].value("nodeId", "") == "w" && event["payload"].value("stopped", false))
        stopped_at = event["payload"]["frames"].get<double>();
    }
    const auto status = tool.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(stopped_at.has_value()) << "the WAV recorder reported its end";

    for (const char* file : {"s.wav", "s.flac"}) {
      SCOPED_TRACE(file);
      SF_INFO info{};
      SNDFILE* f = sf_open(dir_.file(file).c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
      sf_close(f);
      EXPECT_GE(info.frames, 48000);
      if (std::string(file) == "s.wav") {
        EXPECT_EQ(static_cast<double>(info.frames), *stopped_at);
        EXPECT_EQ(std::filesystem::file_size(dir_.file(file)), 44 + 4 * static_cast<std::uintmax_t>(info.frames));
      }
    }
    std::ostringstream ogg;
    ogg << std::ifstream(dir_.file("s.ogg"), std::ios::binary).rdbuf();
    const std::string bytes = ogg.str();
    const std::size_t last = bytes.rfind("OggS");
    ASSERT_NE(last, std::string::npos);
    ASSERT_GT(bytes.size(), last + 5);
    EXPECT_NE(static_cast<unsigned char>(bytes[last + 5]) & 0x04, 0) << "the last page ends the stream";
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
  const double total_s = static_cast<double>(all.size() / channels) / static_cast<double>(rate);
  const auto before = levels_db(0.2, 0.9);                     // before the edit
  const auto after = levels_db(total_s - 1.0, total_s - 0.2);  // well after it
  ASSERT_GE(before.size(), 6U);
  ASSERT_GE(after.size(), 6U);
  EXPECT_EQ(level_fault(before, -6.0), "");
  EXPECT_EQ(level_fault(after, -6.0), "");
}

// A recording that cannot start (AAC is not recorded here; a FLAC file that cannot be opened),
// listed first, must not own the gain it shares with a healthy recording: that one records the
// gain's level throughout, and no output reads a cut that nobody fills.
TEST_F(EngineRecording, ARecordingThatCannotStartOwnsNoSharedEffect) {
  const std::string input = sine_file(5);
  std::filesystem::create_directory(dir_.file("folder.flac"));
  struct Case {
    std::string name;
    nlohmann::json data;
  };
  const std::vector<Case> cases = {
      {"aac", {{"filePath", dir_.file("dead.m4a")}, {"format", {{"kind", "aac"}, {"bitrate", 128000}}}}},
      {"flac into a folder",
       {{"filePath", dir_.file("folder.flac")},
        {"allowOverwrite", true},
        {"format", {{"kind", "flac"}, {"bitDepth", "i16"}, {"compression", "fast"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("b.wav"));
    const nlohmann::json file = {{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}};
    const nlohmann::json gain = {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6}}}};
    const nlohmann::json dead = {{"id", "a"}, {"kind", "fileRecording"}, {"data", c.data}};
    const std::string graph = write_graph("dead.json", nlohmann::json::array({file, gain, dead, recording("b")}),
                                          nlohmann::json::array({{"f", "g"}, {"g", "a"}, {"g", "b"}}));
    const std::string log = dir_.file("dead.log");
    const std::string cmd = tool_.string() + " run " + graph + " --seconds 2.5 >/dev/null 2>" + log;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    const std::string logged = text.str();
    EXPECT_NE(logged.find("recorder init failed"), std::string::npos) << logged;
    EXPECT_TRUE(consumer_rate_anomalies(logged).empty()) << logged;
    EXPECT_EQ(logged.find("TAP_RING_OVERRUN_SAMPLES"), std::string::npos) << logged;

    SF_INFO info{};
    SNDFILE* rec = sf_open(dir_.file("b.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(rec, nullptr);
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(rec, all.data(), info.frames);
    sf_close(rec);
    const auto channels = static_cast<std::size_t>(info.channels);
    ASSERT_GT(all.size(), channels * 48000 * 2);
    // Every 100 ms window after the first holds the gain's level.
    std::vector<double> levels;
    for (std::size_t at = 4800; at + 4800 <= all.size() / channels; at += 4800) {
      double sum = 0;
      for (std::size_t f = at; f < at + 4800; ++f)
        sum += static_cast<double>(all[f * channels]) * static_cast<double>(all[f * channels]);
      levels.push_back(20.0 * std::log10(std::max(std::sqrt(sum / 4800.0), 1e-10) / (AMPLITUDE / std::numbers::sqrt2)));
    }
    EXPECT_EQ(level_fault(levels, -6.0), "");
  }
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
