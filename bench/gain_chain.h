/*
 * Builds the graph document and the fixture that the edit benchmarks share. A benchmark constructs
 * Running first, which writes the tone file, then gives that path to gain_chain and hands the
 * resulting spec, with app, to the pipeline. Specs of equal size share their ids and edges
 * whatever the last gain, so switching between them changes one value and no structure.
 */
#pragma once

// The running pipeline of the edit benchmarks: a 1 kHz tone file through a chain of gains into a
// level meter, run by the monitor worker, whose events go nowhere.

#include <fmt/core.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/pipeline/active_pipeline.h"
#include "tests/support/test_media.h"

namespace tavrin::bench {

using audio::pipeline::ActivePipeline;
using audio::pipeline::file_reader::testing::TempDir;
namespace graph = audio::graph;

// `nodes` nodes: the file, nodes - 2 gains, the meter.
inline graph::GraphSpec gain_chain(const std::string& file, int nodes, double last_gain_db) {
  json::Value list = json::Value::array();
  json::Value edges = json::Value::array();
  list.push_back({{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", file}, {"loopEnabled", true}}}});
  std::string previous = "file";
  // Needs nodes >= 2. With 2 there are no gains and the file feeds the meter directly; with 10
  // there are 8, gain0 to gain7.
  const int gains = nodes - 2;
  for (int k = 0; k < gains; ++k) {
    const std::string id = fmt::format("gain{}", k);
    list.push_back({{"id", id}, {"kind", "gain"}, {"data", {{"gainDb", k + 1 == gains ? last_gain_db : 0.0}}}});
    edges.push_back({{"id", fmt::format("{}>{}", previous, id)}, {"source", previous}, {"target", id}});
    previous = id;
  }
  list.push_back({{"id", "meter"}, {"kind", "levelMeter"}, {"data", json::Value::object()}});
  edges.push_back({{"id", "last"}, {"source", previous}, {"target", "meter"}});
  return *graph::read_graph({{"nodes", std::move(list)}, {"edges", std::move(edges)}});
}

class DiscardingAppHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
};

// Member order matters: file is initialised from dir, and pipeline, declared last, is destroyed
// first, while app and dir still exist.
struct Running {
  TempDir dir;
  std::string file = dir.file("tone.wav");
  commands::SharedAppHandle app = std::make_shared<DiscardingAppHandle>();
  ActivePipeline pipeline;

  Running() {
    // One second of interleaved stereo. i / 2 is the frame, so samples 96 and 97 both hold frame
    // 48, where the second period starts; the second holds 1000 whole periods, so the looped file
    // repeats without a jump.
    std::vector<float> samples(2 * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000.0));
    }
    audio::pipeline::file_reader::testing::write_f32_wav(file, 48000, 2, samples);
  }
};

}  // namespace tavrin::bench
