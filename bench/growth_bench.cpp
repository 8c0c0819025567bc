// How the cost of a graph grows with its size: a file through a chain of gains into a level meter
// at 10, 100, 200 and 1000 nodes. Per size: one block of the compiled graph, a reconcile with the
// same document (validation and the fast path), a swap edit into the running worker (the whole
// apply, up to the worker taking the new graph when a capture feeds it), sent back to back and
// one at a time, and the heap a compiled node holds. The ratios set each size against 200
// nodes: a cost linear in nodes gives 0.05, 0.5 and 5.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline/dag/output_graph.h"
#include "bench/gain_chain.h"
#include "bench/ratio_reporter.h"
#include "tests/support/compile_fixture.h"

namespace tavrin::audio::pipeline {
namespace {

using bench::gain_chain;
using bench::Running;
constexpr std::array<int, 4> SIZES{10, 100, 200, 1000};

// The same chain as a validated graph into a speaker, for the compiler alone.
graph::ValidGraph chain(int nodes) {
  using namespace dag::testing;
  graph::ValidGraph g;
  g.inputs = {mic("in")};
  g.outputs = {speaker("out")};
  std::string previous = "in";
  for (int k = 0; k < nodes - 2; ++k) {
    const std::string id = fmt::format("gain{}", k);
    g.effects.push_back(gain(id, 0.0f));
    g.edges.push_back(edge(previous, id));
    previous = id;
  }
  g.edges.push_back(edge(previous, "out"));
  return g;
}

// Bytes handed out by malloc, the large blocks it maps on their own included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_ProcessBlock(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  dag::testing::Tables t;
  t.rates = {{"in", 48000}};
  const std::size_t heap_before = heap_in_use();
  auto compiled = t.compile(chain(nodes), "out");
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const std::size_t heap_after = heap_in_use();
  std::vector<float> block(2 * dag::BLOCK_FRAMES, 0.25f);
  std::vector<float> out(2 * dag::BLOCK_FRAMES);
  for (auto _ : state) {
    t.feed("in").push(block);
    compiled->graph.process_block(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["heap_B_per_node"] =
      static_cast<double>(heap_after > heap_before ? heap_after - heap_before : 0) / static_cast<double>(nodes);
}

void BM_ReconcileUnchanged(benchmark::State& state) {
  Running run;
  const graph::GraphSpec doc = gain_chain(run.file, static_cast<int>(state.range(0)), 0.0);
  if (!run.pipeline.reconcile_spec(doc, run.app)) state.SkipWithError("start failed");
  for (auto _ : state) {
    if (auto done = run.pipeline.reconcile_spec(doc, run.app); !done)
      state.SkipWithError(done.error().display().c_str());
  }
}

// Swap edits, alternating between two documents. Back to back they run at the pace at which a
// worker takes graphs (two a block, as many as its swap ring holds). `alone`: each edit starts
// once the worker has long taken the graph before (the pause of three blocks is not timed), so
// the wall time is the edit's own.
void swap_edits(benchmark::State& state, bool alone) {
  Running run;
  const int nodes = static_cast<int>(state.range(0));
  const std::array<graph::GraphSpec, 2> docs{gain_chain(run.file, nodes, -3.0), gain_chain(run.file, nodes, -6.0)};
  if (!run.pipeline.reconcile_spec(docs[0], run.app)) state.SkipWithError("start failed");
  std::size_t next = 1;
  for (auto _ : state) {
    if (alone) {
      state.PauseTiming();
      std::this_thread::sleep_for(3 * std::chrono::microseconds(1'000'000 * dag::BLOCK_FRAMES / 48000));
      state.ResumeTiming();
    }
    if (auto done = run.pipeline.reconcile_spec(docs[next], run.app); !done)
      state.SkipWithError(done.error().display().c_str());
    next ^= 1;
  }
}

void BM_ReconcileSwap(benchmark::State& state) { swap_edits(state, false); }
void BM_ReconcileSwapAlone(benchmark::State& state) { swap_edits(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : SIZES) b->Arg(n);
}
BENCHMARK(BM_ProcessBlock)->Apply(sizes);
BENCHMARK(BM_ReconcileUnchanged)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileSwap)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileSwapAlone)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::audio::pipeline

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* name : {"BM_ProcessBlock", "BM_ReconcileUnchanged", "BM_ReconcileSwap", "BM_ReconcileSwapAlone"}) {
    for (int n : tavrin::audio::pipeline::SIZES) {
      if (n != 200) pairs.emplace_back(fmt::format("{}/{}", name, n), fmt::format("{}/200", name));
    }
  }
  // CPU time: the machine's load moves wall time far more than the work done.
  return tavrin::bench::run_with_ratios(argc, argv, std::move(pairs), true);
}
