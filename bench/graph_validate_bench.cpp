// Validation of a 500-node graph against the reading of the same document (its baseline: the
// JSON value tree is already parsed in both).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audio/graph/validate.h"
#include "bench/ratio_reporter.h"

namespace tavrin::audio::graph {
namespace {

// 20 microphones, each through a chain of 23 effects (gain, eq, compressor, meters, ...) into
// one of 4 speakers: 20 + 460 + 4 + 16 meters = 500 nodes.
json::Value document() {
  // Edges number 496: 23 into the effects of each of the 20 chains, 20 into speakers and 16 into
  // meters.
  json::Value nodes = json::Value::array();
  json::Value edges = json::Value::array();
  auto node = [&](const std::string& id, const char* kind, json::Value data) {
    nodes.push_back({{"id", id}, {"kind", kind}, {"data", std::move(data)}});
  };
  // The id joins both ends, as in mic0>fx0-0, and stays unique because no pair of nodes is
  // connected twice.
  auto edge = [&](const std::string& from, const std::string& to) {
    edges.push_back({{"id", fmt::format("{}>{}", from, to)}, {"source", from}, {"target", to}});
  };
  for (int s = 0; s < 4; ++s) node(fmt::format("spk{}", s), "speaker", {{"deviceId", fmt::format("out-{}", s)}});
  for (int m = 0; m < 20; ++m) {
    const std::string mic = fmt::format("mic{}", m);
    node(mic, "microphone", {{"deviceId", fmt::format("in-{}", m)}});
    std::string previous = mic;
    for (int k = 0; k < 23; ++k) {
      const std::string id = fmt::format("fx{}-{}", m, k);
      // k runs from 0 to 22, so a chain holds six gains, six equalizers, six compressors and five
      // limiters, and ends in a compressor at k = 22.
      switch (k % 4) {
        case 0:
          node(id, "gain", {{"gainDb", -3.5}});
          break;
        case 1:
          node(id, "eq", {{"gainsDb", json::Value::array({0, 1, 2, 3, 4, 5, 4, 3, 2, 1})}});
          break;
        case 2:
          node(
              id, "compressor",
              {{"thresholdDb", -20}, {"ratio", 4}, {"attackMs", 5}, {"releaseMs", 50}, {"kneeDb", 6}, {"makeupDb", 0}});
          break;
        default:
          node(id, "limiter", {{"ceilingDb", -1}, {"lookaheadMs", 5}, {"releaseMs", 50}});
          break;
      }
      edge(previous, id);
      previous = id;
    }
    // previous is now the chain's last effect. m % 4 spreads the chains evenly, five to a speaker:
    // spk0 takes microphones 0, 4, 8, 12 and 16.
    edge(previous, fmt::format("spk{}", m % 4));
    // The first 16 chains also branch to a meter, so their last effect has two outgoing edges.
    // Changing this limit changes the node total that BM_Validate500Nodes checks.
    if (m < 16) {
      const std::string meter = fmt::format("meter{}", m);
      node(meter, "levelMeter", json::Value::object());
      edge(previous, meter);
    }
  }
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

void BM_ReadDocument(benchmark::State& state) {
  // Built once outside the loop, so only read_graph is timed.
  const json::Value value = document();
  for (auto _ : state) benchmark::DoNotOptimize(read_graph(value));
}
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMicrosecond);

void BM_Validate500Nodes(benchmark::State& state) {
  // Reading happens before the loop, which keeps its cost out of the validation time that is
  // compared with it.
  const GraphSpec graph = *read_graph(document());
  // Guards the size promised by the benchmark's name against edits to document().
  if (graph.nodes.size() != 500) state.SkipWithError("the document must hold 500 nodes");
  const ActiveRecorders none;
  for (auto _ : state) {
    auto valid = validate_with_active_recorders(graph, none);
    if (!valid) state.SkipWithError(valid.error().display().c_str());
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_Validate500Nodes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::audio::graph

int main(int argc, char** argv) {
  // The measured benchmark comes first and its baseline second; both strings must follow the
  // registered names if those change.
  return tavrin::bench::run_with_ratios(argc, argv, {{"BM_Validate500Nodes", "BM_ReadDocument"}});
}
