#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_media.h"

namespace {

using tavrin::audio::pipeline::file_reader::testing::TempDir;

std::string task_dir(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task"; }

struct Outcome {
  std::vector<std::string> lines;
  int status;
};

class TavrinEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::filesystem::path(bin) / "tools" / "tavrin-engine";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
    std::vector<float> samples(2 * 48000 * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000.0));
    }
    tavrin::audio::pipeline::file_reader::testing::write_f32_wav(sine_, 48000, 2, samples);
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  // A file through a gain into a recording, or into `sink` when given.
  std::string graph(const std::string& sink_kind = "fileRecording") {
    nlohmann::json sink_data = sink_kind == "speaker" ? nlohmann::json{{"deviceId", "out-1"}}
                                                      : nlohmann::json{{"filePath", dir_.file("out.wav")}};
    const nlohmann::json doc = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", sine_}}}},
          {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6}}}},
          {{"id", "o"}, {"kind", sink_kind}, {"data", sink_data}}}},
        {"edges",
         {{{"id", "e1"}, {"source", "f"}, {"target", "g"}}, {{"id", "e2"}, {"source", "g"}, {"target", "o"}}}}};
    return write(sink_kind + ".json", doc.dump());
  }

  // "--no-server ARGS" runs the tool against a PipeWire socket that does not exist.
  Outcome run(const std::string& args) {
    constexpr std::string_view no_server = "--no-server ";
    std::string cmd = tool_.string() + " " + args + " 2>/dev/null";
    if (args.starts_with(no_server)) {
      cmd = "PIPEWIRE_REMOTE=" + dir_.file("no-pipewire-0") + " " + tool_.string() + " run " +
            args.substr(no_server.size()) + " 2>/dev/null";
    }
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    const int status = ::pclose(pipe);
    Outcome outcome{{}, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
    return outcome;
  }

  TempDir dir_;
  std::string sine_ = dir_.file("sine.wav");
  std::filesystem::path tool_;
};

// Raw 32-bit float mono samples of `path` at 48 kHz, made by sox; empty when sox failed.
std::vector<float> read_mono(const std::string& path, const std::string& raw, const std::vector<std::string>& effects);

// RMS of up to `count` samples of `x` from `from`, in dB relative to full scale of a sine of
// amplitude 0.5 (the test file's level).
double sine_db(const std::vector<float>& x, std::size_t from, std::size_t count) {
  const std::size_t end = std::min(from + count, x.size());
  if (end <= from) return -200.0;
  double sum = 0;
  for (std::size_t i = from; i < end; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return 20 * std::log10(std::sqrt(sum / static_cast<double>(end - from)) / (0.5 / std::numbers::sqrt2) + 1e-20);
}

TEST_F(TavrinEngine, RunPrintsEveryEventAsAJsonLine) {
  // The update lowers the gain from -6 to -12 dB, the seek moves the file back to frame 4800 and
  // the reconcile adds a second recording straight from the file, leaving the first one running.
  const std::string update = write("update.json", R"({"gainDb": -12})");
  const nlohmann::json second = {
      {"nodes",
       {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", sine_}}}},
        {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6}}}},
        {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", dir_.file("out.wav")}}}},
        {{"id", "o2"}, {"kind", "fileRecording"}, {"data", {{"filePath", dir_.file("out2.wav")}}}}}},
      {"edges",
       {{{"id", "e1"}, {"source", "f"}, {"target", "g"}},
        {{"id", "e2"}, {"source", "g"}, {"target", "o"}},
        {{"id", "e3"}, {"source", "f"}, {"target", "o2"}}}}};
  const std::string again = write("second.json", second.dump());
  const Outcome outcome = run("run " + graph() + " --seconds 2 --at 0.8 update g " + update +
                              " --at 1.0 seek f 4800 --at 1.2 reconcile " + again);
  EXPECT_EQ(outcome.status, 0);
  bool metered = false;
  std::map<std::string, int> stopped;
  std::vector<std::uint64_t> positions;  // of the file, as it reported them
  for (const auto& line : outcome.lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.size() == 2 && event.contains("event") && event.contains("payload")) << line;
    metered = metered || event["event"] == "audio://meter";
    const auto& payload = event["payload"];
    if (event["event"] == "audio://recorder_progress" && payload.value("stopped", false))
      ++stopped[payload.value("nodeId", "")];
    if (event["event"] == "audio://audio_file_progress" && payload.value("nodeId", "") == "f")
      positions.push_back(payload.value("frames", std::uint64_t{0}));
  }
  EXPECT_TRUE(metered);
  EXPECT_EQ(stopped, (std::map<std::string, int>{{"o", 1}, {"o2", 1}}));  // each once, at the end

  // The seek: the position went back once, to a little after frame 4800.
  std::size_t backwards = 0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    if (positions[i] < positions[i - 1]) {
      ++backwards;
      EXPECT_GE(positions[i], 4800u);
      EXPECT_LT(positions[i], 4800u + 36000u);
    }
  }
  EXPECT_EQ(backwards, 1u);

  // The update: -6 dB at the start of the recording, -12 dB at its end.
  const std::vector<float> first = read_mono(dir_.file("out.wav"), dir_.file("out.raw"), {"remix", "1"});
  std::size_t sound = 0;
  while (sound < first.size() && std::fabs(first[sound]) < 1e-4f) ++sound;
  ASSERT_GT(first.size(), sound + 48000u);
  EXPECT_NEAR(sine_db(first, sound + 2400, 9600), -6.02, 0.1);
  EXPECT_NEAR(sine_db(first, first.size() - 9600, 9600), -12.04, 0.1);
  // The reconcile: the new recording holds the file at its own level.
  const std::vector<float> added = read_mono(dir_.file("out2.wav"), dir_.file("out2.raw"), {"remix", "1"});
  ASSERT_GT(added.size(), 4800u);
  EXPECT_NEAR(sine_db(added, added.size() - 4800, 4800), 0.0, 0.1);
}

TEST_F(TavrinEngine, MetersTickOnlyForEventsThatGoSomewhere) {
  // Standard output on /dev/null: nobody can hear the meter events, and no thread ticks for them.
  // The xrun watch, started in the same step, shows that the step was taken.
  struct Case {
    std::string out;
    bool ticks;
  };
  for (const Case& c : {Case{"/dev/null", false}, Case{dir_.file("events.jsonl"), true}}) {
    SCOPED_TRACE(c.out);
    const std::string log = dir_.file("engine.log");
    std::filesystem::remove(dir_.file("out.wav"));
    std::ofstream(log, std::ios::trunc).close();
    tavrin::testing::ChildProcess engine(
        {"sh", "-c", R"(exec "$0" run "$1" --seconds 60 >"$2" 2>"$3")", tool_.string(), graph(), c.out, log});
    ASSERT_TRUE(engine.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto running = [&] {
      std::ifstream in(log);
      return std::string(std::istreambuf_iterator<char>(in), {}).find("pipeline built and running") !=
             std::string::npos;
    };
    while (!running() && !engine.ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(running());
    // Each thread takes its name once it runs, which a loaded machine may let happen a little later.
    std::set<std::string> threads;
    const auto listed = [&] {
      threads.clear();
      for (const auto& task : std::filesystem::directory_iterator(task_dir(engine.pid()))) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        threads.insert(name);
      }
      return threads.contains("xrun-tick") && (!c.ticks || threads.contains("meter-tick"));
    };
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listed() && std::chrono::steady_clock::now() < started)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(threads.contains("xrun-tick"));
    EXPECT_EQ(threads.contains("meter-tick"), c.ticks);
  }
}

TEST_F(TavrinEngine, RefusalsPrintTheInterfaceText) {
  const std::string unrouted = write("unrouted.json", R"({"nodes": [], "edges": []})");
  const std::string unreadable = write("unreadable.json", R"({"nodes": []})");
  // An application's audio is looked up on the server when the input starts; there is none here.
  const std::string app_graph =
      "--no-server " + write("app.json", R"({"nodes": [{"id": "a", "kind": "appAudio", "data": {"bundleId": "x"}},
      {"id": "o", "kind": "fileRecording", "data": {"filePath": ")" + dir_.file("app.wav") + R"("}}],
      "edges": [{"id": "e", "source": "a", "target": "o"}]})");
  struct Case {
    std::string name;
    std::string args;
    std::string last_line;  // the error text comes last, after the events of what had started
    int status;
  };
  const std::vector<Case> cases = {
      {"refused by validation", "run " + unrouted,
       "invalid graph: no routing \u2014 connect an input to an output or a meter", 1},
      {"refused by the reader", "run " + unreadable,
       "invalid args `graph` for command `start_pipeline`: missing field `edges`", 1},
      {"start fails", app_graph + " --seconds 1", "audio host error: pipewire: Host is down", 1},
      {"malformed command line", "run " + unrouted + " --at x", "", 2},
      // An endless deadline overflowed the clock and the run ended at once.
      {"endless run", "run " + unrouted + " --seconds inf", "", 2},
      {"run beyond the clock", "run " + unrouted + " --seconds 1e300", "", 2},
      {"not a number", "run " + unrouted + " --seconds nan", "", 2},
      {"negative", "run " + unrouted + " --seconds -1", "", 2},
      {"step at infinity", "run " + unrouted + " --at inf seek f 0", "", 2},
      {"step beyond the clock", "run " + unrouted + " --at 1e300 seek f 0", "", 2},
      {"no such command", "start " + unrouted, "", 2},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.lines.empty() ? "" : outcome.lines.back(), c.last_line) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
  }
}

// Raw 32-bit float mono samples of `path` at 48 kHz, made by sox; empty when sox failed.
std::vector<float> read_mono(const std::string& path, const std::string& raw, const std::vector<std::string>& effects = {}) {
  std::vector<std::string> argv = {"sox", path, "-r", "48000", "-c", "1", "-t", "f32", raw};
  argv.insert(argv.end(), effects.begin(), effects.end());
  if (tavrin::audio::pipeline::file_reader::testing::run_program(argv) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> x;
  float v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(v);
  return x;
}

// Energy of 10 ms frames, in dB.
std::vector<double> frame_db(const std::vector<float>& x) {
  constexpr std::size_t frame = 480;
  std::vector<double> db;
  for (std::size_t at = 0; at + frame <= x.size(); at += frame) {
    double e = 0;
    for (std::size_t i = at; i < at + frame; ++i) e += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    db.push_back(10 * std::log10(e / frame + 1e-20));
  }
  return db;
}

// Mean energy, in dB, of the frames of `db` listed in `frames` shifted by `lag`.
double level_db(const std::vector<double>& db, const std::vector<std::size_t>& frames, std::size_t lag) {
  double sum = 0;
  for (std::size_t f : frames) sum += std::pow(10.0, db.at(f + lag) / 10);
  return 10 * std::log10(sum / static_cast<double>(frames.size()));
}

// Speech from espeak-ng at 48 kHz over steady white noise 15 dB below it, through the noise
// suppressor into a recording: the noise between and around the words drops well down while
// the speech keeps its level.
TEST_F(TavrinEngine, TheNoiseSuppressorLowersTheNoiseFloorAndKeepsTheSpeechLevel) {
  using tavrin::audio::pipeline::file_reader::testing::run_program;
  const std::string voice = dir_.file("voice.wav");
  ASSERT_EQ(run_program({"espeak-ng", "-w", voice,
                         "The quick brown fox jumps over the lazy dog. Noise suppression keeps the voice and removes "
                         "the steady hiss behind it."}),
            0);
  std::vector<float> speech = read_mono(voice, dir_.file("voice.raw"), {"vol", "0.5"});
  ASSERT_GT(speech.size(), 48000u);
  constexpr std::size_t lead = 48000 * 3 / 2;  // noise alone before and after the words
  speech.insert(speech.begin(), lead, 0.0f);
  speech.resize(speech.size() + lead, 0.0f);
  const double seconds = static_cast<double>(speech.size()) / 48000.0;
  ASSERT_EQ(run_program({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-t", "f32", dir_.file("noise.raw"), "synth",
                         std::to_string(seconds + 0.1), "whitenoise"}),
            0);
  std::vector<float> noise;
  {
    std::ifstream in(dir_.file("noise.raw"), std::ios::binary);
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) noise.push_back(v);
  }
  ASSERT_GE(noise.size(), speech.size());

  // Frames where the words are, by the clean speech: within 30 dB of its loudest frame.
  const std::vector<double> clean_db = frame_db(speech);
  const double loudest = *std::max_element(clean_db.begin(), clean_db.end());
  std::vector<std::size_t> voiced, quiet;
  double speech_energy = 0;
  for (std::size_t f = 0; f < clean_db.size(); ++f) {
    if (clean_db[f] > loudest - 30) {
      voiced.push_back(f);
      speech_energy += std::pow(10.0, clean_db[f] / 10);
    }
  }
  for (std::size_t f = 50; f < lead / 480; ++f) quiet.push_back(f);                    // after the first 0.5 s
  for (std::size_t f = clean_db.size() - lead / 480 + 20; f + 30 < clean_db.size(); ++f) quiet.push_back(f);
  const double speech_db = 10 * std::log10(speech_energy / static_cast<double>(voiced.size()));
  double noise_energy = 0;
  for (std::size_t i = 0; i < speech.size(); ++i) noise_energy += static_cast<double>(noise[i]) * static_cast<double>(noise[i]);
  const float noise_scale = static_cast<float>(
      std::sqrt(std::pow(10.0, (speech_db - 15.0) / 10) / (noise_energy / static_cast<double>(speech.size()))));
  std::vector<float> mixed(speech.size() * 2);
  for (std::size_t i = 0; i < speech.size(); ++i) mixed[2 * i] = mixed[2 * i + 1] = speech[i] + noise[i] * noise_scale;
  const std::string input = dir_.file("noisy.wav");
  tavrin::audio::pipeline::file_reader::testing::write_f32_wav(input, 48000, 2, mixed);

  const nlohmann::json doc = {
      {"nodes",
       {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}},
        {{"id", "ns"}, {"kind", "noiseSuppressor"}, {"data", {{"attenuationLimitDb", 100}}}},
        {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", dir_.file("clean.wav")}}}}}},
      {"edges",
       {{{"id", "e1"}, {"source", "f"}, {"target", "ns"}}, {{"id", "e2"}, {"source", "ns"}, {"target", "o"}}}}};
  const Outcome outcome = run("run " + write("ns.json", doc.dump()) + " --seconds " + std::to_string(seconds + 1.0));
  ASSERT_EQ(outcome.status, 0);
  std::vector<float> mono_in(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) mono_in[i] = mixed[2 * i];
  const std::vector<double> in_db = frame_db(mono_in);
  const std::vector<double> out_db = frame_db(read_mono(dir_.file("clean.wav"), dir_.file("clean.raw"), {"remix", "1"}));
  ASSERT_GT(out_db.size(), in_db.size());

  // The recording follows the input by the effect's latency: the lag, in frames, at which the
  // speech frames match best.
  std::size_t lag = 0;
  double best = -1e300;
  for (std::size_t l = 0; l < 50 && voiced.back() + l < out_db.size(); ++l) {
    double score = 0;
    for (std::size_t f : voiced) score -= std::abs(out_db[f + l] - in_db[f]);
    if (score > best) {
      best = score;
      lag = l;
    }
  }
  const double noise_drop = level_db(out_db, quiet, lag) - level_db(in_db, quiet, 0);
  const double speech_change = level_db(out_db, voiced, lag) - level_db(in_db, voiced, 0);
  std::printf("lag %zu frames, noise floor %+.1f dB, speech level %+.2f dB\n", lag, noise_drop, speech_change);
  EXPECT_LT(noise_drop, -20.0);
  EXPECT_NEAR(speech_change, 0.0, 1.0);
}

}  // namespace
