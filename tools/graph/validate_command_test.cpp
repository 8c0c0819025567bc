/*
 * Drives the validate subcommand of the built binary through a shell and checks its output and
 * exit status. The fixture writes graph and recorder files into a temporary directory and hands
 * their paths to the command line. The cases cover the exemption for a running recorder, the full
 * printed form of an accepted graph, and the split between refusals with status 1 and usage or
 * file problems with status 2.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

using Outcome = tavrin::testing::ShellOutcome;

class TavrinGraphValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::filesystem::path(bin) / "tools" / "tavrin-graph";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  // Returns the path of the written file, so a call can be placed directly inside the argument
  // string for run. Reusing a name overwrites the earlier file.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = dir_ / name;
    std::ofstream(file) << text;
    return file.string();
  }

  Outcome run(const std::string& args) const {
    const std::string cmd = tool_.string() + " validate " + args + " 2>/dev/null";
    return tavrin::testing::run_shell(cmd);
  }

  // A microphone recorded by node "rec1" into `path` as 16-bit WAV.
  std::string recording_graph(const std::string& path) const {
    // The node's data comes from recording_data, the same helper that builds the recorder files,
    // so graph and recorder agree unless a test passes another bit depth.
    return write("graph.json", R"({"nodes": [{"id": "mic", "kind": "microphone", "data": {"deviceId": "d"}},
                                             {"id": "rec1", "kind": "fileRecording", "data": )" +
                                   recording_data(path) + R"(}],
                                  "edges": [{"id": "e", "source": "mic", "target": "rec1"}]})");
  }
  static std::string recording_data(const std::string& path, const char* bit_depth = "i16") {
    return R"({"filePath": ")" + path + R"(", "format": {"kind": "wav", "bitDepth": ")" + bit_depth + R"("}})";
  }

  std::filesystem::path tool_;
  tavrin::testing::TempDir temp_;
  // Depends on temp_, which must be declared, and so constructed, before it.
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(TavrinGraphValidate, ExistingRecordingAndTheRunningRecorderExemption) {
  // The four bytes are not a complete WAV file; the case needs only a file that exists at the
  // path.
  const std::string take = write("take.wav", "RIFF");
  const std::string graph = recording_graph(take);

  const Outcome refused = run(graph);
  EXPECT_EQ(refused.out, "invalid graph: choose-file (node rec1): file already exists\n");
  EXPECT_EQ(refused.status, 1);

  // The recorder has the same node id, path, format and channels as the graph's output, so the
  // existing file is accepted.
  const Outcome kept = run(graph + " --active-recorder rec1=" + write("same.json", recording_data(take)));
  EXPECT_EQ(kept.status, 0) << kept.out;
  const auto valid = nlohmann::json::parse(kept.out);
  // The expected channels value of 2 is the default, since recording_data does not set one.
  EXPECT_EQ(valid["outputs"],
            nlohmann::json::parse(R"([{"id": "rec1", "kind": "fileRecording", "path": ")" + take +
                                  R"(", "format": {"kind": "wav", "bitDepth": "i16"}, "channels": 2}])"));

  // Same node and path, but f32 against the graph's i16: the description no longer matches, and
  // the existing file is refused again.
  const Outcome changed = run(graph + " --active-recorder rec1=" + write("other.json", recording_data(take, "f32")));
  EXPECT_EQ(changed.out, "invalid graph: choose-file (node rec1): file already exists\n");
}

TEST_F(TavrinGraphValidate, PrintsTheFourLists) {
  // The compressor data is given as an array and read by position: -20 becomes thresholdDb, 4
  // ratio, 5 attackMs, 50 releaseMs, 6 kneeDb and 0.5 makeupDb.
  const Outcome ok = run(write("graph.json", R"({"nodes": [
      {"id": "c", "kind": "webRtcCollaborator", "data": {"opusBitrate": 64000, "opusApplication": "voip"}},
      {"id": "k", "kind": "compressor", "data": [-20, 4, 5, 50, 6, 0.5]},
      {"id": "lm", "kind": "levelMeter", "data": {}},
      {"id": "p", "kind": "plugin", "data": {"path": "/x.clap", "pluginId": "id"}},
      {"id": "ns", "kind": "netSender", "data": {"targetIp": "::1", "port": 9, "codec": "opus", "opusBitrate": 1,
                                                 "opusApplication": "audio"}}],
    "edges": [{"id": "1", "source": "c", "target": "k", "sourceHandle": "peer:a"},
              {"id": "2", "source": "c", "target": "k", "targetHandle": "sidechain"},
              {"id": "3", "source": "k", "target": "lm"}, {"id": "4", "source": "k", "target": "p"},
              {"id": "5", "source": "p", "target": "ns"}]})"));
  ASSERT_EQ(ok.status, 0) << ok.out;
  // The order of the lists is checked on the raw text, because the parsed comparison below ignores
  // key order.
  EXPECT_EQ(ok.out.rfind(R"({"inputs":)", 0), 0u) << ok.out;
  EXPECT_LT(ok.out.find(R"("outputs":)"), ok.out.find(R"("effects":)"));
  EXPECT_LT(ok.out.find(R"("effects":)"), ok.out.find(R"("edges":)"));
  // The collaborator is used only as a source, so it appears as the input "c#recv", and its edges
  // start from that id. The IPv6 target is printed with brackets as "[::1]:9", and the "sidechain"
  // target handle decides the kind of the second edge.
  EXPECT_EQ(nlohmann::json::parse(ok.out), nlohmann::json::parse(R"({
    "inputs": [{"id": "c#recv", "kind": "webRtcCollaborator", "nodeId": "c", "opusBitrate": 64000,
                "opusApplication": "voip", "volume": 1.0, "autoStart": true}],
    "outputs": [{"id": "ns", "kind": "netSender", "nodeId": "ns", "target": "[::1]:9", "channels": 1,
                 "opusBitrate": 1, "codec": "opus", "opusApplication": "audio"}],
    "effects": [{"id": "k", "kind": "compressor", "thresholdDb": -20.0, "ratio": 4.0, "attackMs": 5.0,
                 "releaseMs": 50.0, "kneeDb": 6.0, "makeupDb": 0.5, "bypassed": false},
                {"id": "lm", "kind": "levelMeter"},
                {"id": "p", "kind": "plugin", "nodeId": "p", "pluginId": "id", "path": "/x.clap", "format": null,
                 "state": null, "bypassed": false}],
    "edges": [{"from": "c#recv", "to": "k", "fromPort": "peer:a", "toPort": null, "kind": "normal"},
              {"from": "c#recv", "to": "k", "fromPort": null, "toPort": "sidechain", "kind": "sidechain"},
              {"from": "k", "to": "lm", "fromPort": null, "toPort": null, "kind": "normal"},
              {"from": "k", "to": "p", "fromPort": null, "toPort": null, "kind": "normal"},
              {"from": "p", "to": "ns", "fromPort": null, "toPort": null, "kind": "normal"}]})"));
}

TEST_F(TavrinGraphValidate, RefusalsAndUsage) {
  const Outcome no_routing = run(write("empty.json", R"({"nodes": [], "edges": []})"));
  EXPECT_EQ(no_routing.out, "invalid graph: no routing \u2014 connect an input to an output or a meter\n");
  EXPECT_EQ(no_routing.status, 1);

  // Without "edges" the document fails to read, so the text is the start command's argument error
  // and not an "invalid graph" one.
  const Outcome unread = run(write("bad.json", R"({"nodes": []})"));
  EXPECT_EQ(unread.out, "invalid args `graph` for command `start_pipeline`: missing field `edges`\n");
  EXPECT_EQ(unread.status, 1);

  // An empty graph would end in status 1 if it were validated, so status 2 below shows that the
  // option was rejected first.
  const std::string graph = write("g.json", R"({"nodes": [], "edges": []})");
  EXPECT_EQ(run(graph + " --active-recorder").status, 2);
  EXPECT_EQ(run(graph + " --active-recorder rec1").status, 2);
  EXPECT_EQ(run(graph + " --active-recorder rec1=" + write("r.json", "{}")).status, 2);  // no filePath
  // Here the data itself does not read, because channels is negative.
  EXPECT_EQ(run(graph + " --active-recorder rec1=" + write("r2.json", R"({"channels": -1})")).status, 2);
  EXPECT_EQ(run((dir_ / "absent.json").string()).status, 2);
}

}  // namespace
