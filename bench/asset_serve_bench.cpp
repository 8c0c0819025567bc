// Serving from the embedded asset table: resolve and decompress on every request, as the
// application scheme does. Sizes from the interface this build embeds.

#include "app/assets.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using tavrin::app::AssetEntry;
using tavrin::app::embedded_assets;

// Shared loop of these benchmarks; `path` must stay valid until it returns, as it is only a view.
void serve_key(benchmark::State& state, std::string_view path) {
  const auto& table = embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = tavrin::app::serve(table, path);
    // A request that yields nothing counts as 0 bytes. Every iteration asks for the same path, so
    // the last size stands for all of them.
    bytes = served ? served->body.size() : 0;
    benchmark::DoNotOptimize(served);
  }
  // Throughput is counted in bytes of the served body.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["plain_bytes"] = static_cast<double>(bytes);
}

void BM_ServeIndex(benchmark::State& state) { serve_key(state, "/"); }
BENCHMARK(BM_ServeIndex);

void BM_ServeRouteFallback(benchmark::State& state) { serve_key(state, "/pipelines/ckx1q2w3e4r5t6y7u8i9o0p"); }
BENCHMARK(BM_ServeRouteFallback);

void BM_ServeLargestScript(benchmark::State& state) {
  const auto entries = embedded_assets().entries();
  const AssetEntry* largest = nullptr;
  for (const AssetEntry& e : entries) {
    // The strict comparison keeps the first of equally large scripts; without any script the index
    // is served.
    if (e.key.ends_with(".js") && (!largest || e.plain_size > largest->plain_size)) largest = &e;
  }
  serve_key(state, largest ? largest->key : "/");
}
BENCHMARK(BM_ServeLargestScript);

void BM_ServeLargestFile(benchmark::State& state) {
  const auto entries = embedded_assets().entries();
  // The table must not be empty: the result is dereferenced, and for an empty range it would be
  // the end.
  const AssetEntry* largest = &*std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.plain_size < b.plain_size;
  });
  serve_key(state, largest->key);
}
BENCHMARK(BM_ServeLargestFile);

}  // namespace
