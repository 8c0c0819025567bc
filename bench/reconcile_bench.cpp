// Control-thread latency of reconciling a running 200-node graph: an edit that swaps a newly
// compiled graph into the running worker (validation, signatures, cut plan, compilation, the
// bridge wiring, the 25 ms settle, the hand-over, the meter and xrun thread restart), against
// the same document sent again (validation and the fast path only) as its baseline. The swap is
// reported with and without the settle, which is a fixed sleep.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/pipeline/active_pipeline.h"
#include "bench/gain_chain.h"
#include "bench/ratio_reporter.h"

namespace tavrin::audio::pipeline {
namespace {

using bench::gain_chain;
using bench::Running;

constexpr int NODES = 200;

void BM_ReconcileUnchanged200Nodes(benchmark::State& state) {
  Running run;
  const graph::GraphSpec doc = gain_chain(run.file, NODES, 0.0);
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
  const std::array<graph::GraphSpec, 2> docs{gain_chain(run.file, NODES, -3.0), gain_chain(run.file, NODES, -6.0)};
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
  const std::array<graph::GraphSpec, 2> docs{gain_chain(run.file, NODES, -3.0), gain_chain(run.file, NODES, -6.0)};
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
