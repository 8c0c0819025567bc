#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "audio/pipeline/file_reader/test_media.h"

namespace {

using tavrin::audio::pipeline::file_reader::testing::TempDir;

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

TEST_F(TavrinEngine, RunPrintsEveryEventAsAJsonLine) {
  const std::string update = write("update.json", R"({"gainDb": -12})");
  const std::string again = graph();
  const Outcome outcome = run("run " + graph() + " --seconds 1 --at 0.3 update g " + update +
                              " --at 0.4 seek f 4800 --at 0.5 reconcile " + again);
  EXPECT_EQ(outcome.status, 0);
  bool metered = false;
  int stopped = 0;
  for (const auto& line : outcome.lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.size() == 2 && event.contains("event") && event.contains("payload")) << line;
    metered = metered || event["event"] == "audio://meter";
    if (event["event"] == "audio://recorder_progress" && event["payload"].value("stopped", false)) ++stopped;
  }
  EXPECT_TRUE(metered);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out.wav")));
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
      {"no such command", "start " + unrouted, "", 2},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.lines.empty() ? "" : outcome.lines.back(), c.last_line) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
  }
}

}  // namespace
