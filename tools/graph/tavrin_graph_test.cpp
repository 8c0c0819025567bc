/*
 * Runs the built tavrin-graph binary through a shell and compares its standard output and exit
 * status with exact expected values. Each call writes its JSON to one input file in a temporary
 * directory and passes that path as the last argument, so TAVRIN_BINARY_DIR must name a build tree
 * that already holds the tool.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

using Outcome = tavrin::testing::ShellOutcome;

class TavrinGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::filesystem::path(bin) / "tools" / "tavrin-graph";
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  Outcome run(const std::string& args, const std::string& json) {
    const auto file = dir_ / "input.json";
    std::ofstream(file) << json;
    // Standard error is dropped, so cases that end in status 2 can check the status but not the
    // message.
    const std::string cmd = tool_.string() + " " + args + " " + file.string() + " 2>/dev/null";
    return tavrin::testing::run_shell(cmd);
  }

  std::filesystem::path tool_;
  tavrin::testing::TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(TavrinGraph, ReadPrintsSummaryOrTheInterfaceText) {
  auto missing = run("read", "{}");
  EXPECT_EQ(missing.out,
            "invalid args `graph` for command `start_pipeline`: command start_pipeline missing required key graph\n");
  EXPECT_EQ(missing.status, 1);
  auto ok = run("read", R"({"pipelineId": "p", "graph": {"nodes": [["a", "gain", {}], ["b", "speaker", {}]],
                           "edges": [["e", "a", "b", null, null]]}})");
  EXPECT_EQ(ok.out, "ok nodes=2 edges=1\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(run("read", "{").status, 2);
}

TEST_F(TavrinGraph, RecordPrintsEveryFieldOrTheReaderText) {
  auto rec = run("record fileRecording", R"({"filePath": "/r.wav", "extra": 1})");
  EXPECT_EQ(rec.out,
            R"(ok {"allowOverwrite":false,"channels":2,"filePath":"/r.wav","format":{"bitDepth":"f32","kind":"wav"}})"
            "\n");
  EXPECT_EQ(rec.status, 0);
  auto gain = run("record gain", R"({"gainDb": 0.1})");
  EXPECT_EQ(gain.out, "ok {\"bypassed\":false,\"gainDb\":0.1}\n");
  auto bad = run("record netReceiver", R"({"port": 70000})");
  // 70000 is above 65535, the largest u16.
  EXPECT_EQ(bad.out, "invalid value: integer `70000`, expected u16\n");
  EXPECT_EQ(bad.status, 1);
  // Kind tags are case-sensitive, and an unknown one counts as a usage error, not as a reading
  // failure.
  EXPECT_EQ(run("record Gain", "{}").status, 2);
}

}  // namespace
