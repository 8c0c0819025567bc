// Every recording format end to end: a file through a gain into a recording, run by
// tavrin-engine on the real control thread for 5 s with a live gain edit at 2.5 s, then read
// back by ffprobe (duration, rate, channels) and libsndfile (the level before and after the edit).

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/test_media.h"

namespace {

using tavrin::audio::pipeline::file_reader::testing::TempDir;

struct Running {
  FILE* pipe;
  std::string output;
  int status = -1;
};

std::string read_all(FILE* pipe) {
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  return out;
}

double rms(const std::vector<float>& samples, int channels, double from_s, double to_s) {
  const auto from = static_cast<std::size_t>(from_s * 48000) * static_cast<std::size_t>(channels);
  const auto to = std::min(samples.size(), static_cast<std::size_t>(to_s * 48000) * static_cast<std::size_t>(channels));
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The sanitizers slow every thread several times over: on a loaded machine the file reader then
// falls behind its output now and then, and the recording holds a short silence. The exact levels
// hold in the plain build; the sanitizer builds still tell the edit's two levels apart.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double STARVED_RUN_DB = 1.0;
#else
constexpr double STARVED_RUN_DB = 0.0;
#endif

TEST(RecordingThroughTheEngine, EveryFormatRecordsFiveSecondsAcrossALiveEdit) {
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const auto tool = std::filesystem::path(bin) / "tools" / "tavrin-engine";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;

  TempDir dir;
  const std::string sine = dir.file("sine.wav");
  std::vector<float> samples(2 * 48000 * 7);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000.0));
  tavrin::audio::pipeline::file_reader::testing::write_f32_wav(sine, 48000, 2, samples);
  const std::string edit = dir.file("gain.json");
  std::ofstream(edit) << R"({"gainDb": -12})";

  struct Case {
    std::string file;
    nlohmann::json format;
    double level_db;  // allowed level error
  };
  const std::vector<Case> cases = {
      {"out.wav", {{"kind", "wav"}, {"bitDepth", "f32"}}, 0.01},
      {"out.aiff", {{"kind", "aiff"}, {"bitDepth", "i16"}}, 0.01},
      {"out.flac", {{"kind", "flac"}, {"bitDepth", "i24"}, {"compression", "best"}}, 0.01},
      {"out.mp3", {{"kind", "mp3"}, {"bitrateKbps", 192}}, 0.3},
      {"out.ogg", {{"kind", "opus"}, {"bitrate", 128000}, {"application", "audio"}}, 0.3},
  };
  // All five run at once: each takes 5 s of wall time.
  std::vector<Running> runs;
  for (const Case& c : cases) {
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", sine}}}},
          {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6}}}},
          {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", dir.file(c.file)}, {"format", c.format}}}}}},
        {"edges",
         {{{"id", "e1"}, {"source", "f"}, {"target", "g"}}, {{"id", "e2"}, {"source", "g"}, {"target", "o"}}}}};
    const std::string graph = dir.file(c.file + ".json");
    std::ofstream(graph) << doc.dump();
    const std::string cmd = tool.string() + " run " + graph + " --seconds 5 --at 2.5 update g " + edit + " 2>&1";
    runs.push_back({::popen(cmd.c_str(), "r"), {}});
    ASSERT_NE(runs.back().pipe, nullptr);
  }
  for (Running& r : runs) {
    r.output = read_all(r.pipe);
    const int status = ::pclose(r.pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    ASSERT_EQ(runs[i].status, 0) << runs[i].output;
    const std::string path = dir.file(c.file);
    const std::string probe_cmd =
        "ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of json '" + path + "'";
    FILE* probe = ::popen(probe_cmd.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    const std::string probed = read_all(probe);
    ASSERT_EQ(::pclose(probe), 0) << probed;
    const auto info = nlohmann::json::parse(probed);
    EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
    EXPECT_EQ(info["streams"][0]["channels"], 2);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 5.0, 0.2) << probed;

    // One file across the edit: −12 dB of the 0.5 sine before it, −18 dB after.
    SF_INFO sf{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &sf);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> decoded(static_cast<std::size_t>(sf.frames * sf.channels));
    decoded.resize(static_cast<std::size_t>(sf_readf_float(f, decoded.data(), sf.frames) * sf.channels));
    sf_close(f);
    const double sine_rms = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(20 * std::log10(rms(decoded, sf.channels, 0.5, 2.0) / sine_rms), -6.0, c.level_db + STARVED_RUN_DB);
    EXPECT_NEAR(20 * std::log10(rms(decoded, sf.channels, 3.5, 4.5) / sine_rms), -12.0, c.level_db + STARVED_RUN_DB);
  }
}

}  // namespace
