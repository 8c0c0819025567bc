// Control-thread latency of reconciling a running 200-node graph: an edit that swaps a newly
// compiled graph into the running worker (validation, signatures, cut plan, compilation, the
// bridge wiring, the 25 ms settle, the hand-over, the meter and xrun thread restart), against
// the same document sent again (validation and the fast path only) as its baseline. The swap is
// reported with and without the settle, which is a fixed sleep.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/pipeline/active_pipeline.h"
#include "bench/ratio_reporter.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::pipeline {
namespace {

using file_reader::testing::TempDir;

constexpr int GAINS = 198;

// An audio file through 198 gains into a level meter: 200 nodes, run by the monitor worker.
graph::GraphSpec document(const std::string& file, double last_gain_db) {
  json::Value nodes = json::Value::array();
  json::Value edges = json::Value::array();
  nodes.push_back({{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", file}, {"loopEnabled", true}}}});
  std::string previous = "file";
  for (int k = 0; k < GAINS; ++k) {
    const std::string id = fmt::format("gain{}", k);
    nodes.push_back({{"id", id}, {"kind", "gain"}, {"data", {{"gainDb", k + 1 == GAINS ? last_gain_db : 0.0}}}});
    edges.push_back({{"id", fmt::format("{}>{}", previous, id)}, {"source", previous}, {"target", id}});
    previous = id;
  }
  nodes.push_back({{"id", "meter"}, {"kind", "levelMeter"}, {"data", json::Value::object()}});
  edges.push_back({{"id", "last"}, {"source", previous}, {"target", "meter"}});
  return *graph::read_graph({{"nodes", std::move(nodes)}, {"edges", std::move(edges)}});
}

class DiscardingAppHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
};

struct Running {
  TempDir dir;
  std::string file = dir.file("tone.wav");
  commands::SharedAppHandle app = std::make_shared<DiscardingAppHandle>();
  ActivePipeline pipeline;

  Running() {
    std::vector<float> samples(2 * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000.0));
    }
    file_reader::testing::write_f32_wav(file, 48000, 2, samples);
  }
};

void BM_ReconcileUnchanged200Nodes(benchmark::State& state) {
  Running run;
  const graph::GraphSpec doc = document(run.file, 0.0);
  if (doc.nodes.size() != 200) state.SkipWithError("the document must hold 200 nodes");
  if (!run.pipeline.reconcile_spec(doc, run.app)) state.SkipWithError("start failed");
  for (auto _ : state) {
    if (auto done = run.pipeline.reconcile_spec(doc, run.app); !done)
      state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_ReconcileUnchanged200Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconcileSwap200Nodes(benchmark::State& state) {
  Running run;
  const std::array<graph::GraphSpec, 2> docs{document(run.file, -3.0), document(run.file, -6.0)};
  if (!run.pipeline.reconcile_spec(docs[0], run.app)) state.SkipWithError("start failed");
  std::size_t next = 1;
  for (auto _ : state) {
    if (auto done = run.pipeline.reconcile_spec(docs[next], run.app); !done) {
      state.SkipWithError(done.error().display().c_str());
    }
    next ^= 1;
  }
}
BENCHMARK(BM_ReconcileSwap200Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The apply sleeps a fixed 25 ms before a swap so that the old graph's consumers are done; this
// is the same swap with that settle taken out, so that a slower compilation shows.
constexpr std::chrono::milliseconds RELEASE_SETTLE{25};

void BM_ReconcileSwap200NodesWithoutSettle(benchmark::State& state) {
  Running run;
  const std::array<graph::GraphSpec, 2> docs{document(run.file, -3.0), document(run.file, -6.0)};
  if (!run.pipeline.reconcile_spec(docs[0], run.app)) state.SkipWithError("start failed");
  std::size_t next = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (auto done = run.pipeline.reconcile_spec(docs[next], run.app); !done) {
      state.SkipWithError(done.error().display().c_str());
    }
    const auto took = std::chrono::steady_clock::now() - start - RELEASE_SETTLE;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    next ^= 1;
  }
}
BENCHMARK(BM_ReconcileSwap200NodesWithoutSettle)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace tavrin::audio::pipeline

int main(int argc, char** argv) {
  return tavrin::bench::run_with_ratios(argc, argv, {{"BM_ReconcileSwap200Nodes", "BM_ReconcileUnchanged200Nodes"}});
}
