// The real-time side of the offload worker: one process call per 1024-frame stereo block, with
// an identity processor on the worker, against a plain copy of the block as the baseline.

#include "audio/effects/offload/offload.h"
#include "bench/ratio_reporter.h"

#include <algorithm>
#include <vector>

namespace {

using namespace tavrin::audio::effects::offload;

// Hands the samples back unchanged, so the time measured is that of passing a block to the worker
// and back, with next to no processing in it.
class Identity : public BlockProcessor {
 public:
  // Appends to `out` and leaves alone whatever it already holds.
  void process(std::span<const float> in, std::vector<float>& out) override { out.insert(out.end(), in.begin(), in.end()); }
};

constexpr std::size_t WIDTH = 2;

void BM_OffloadProcess(benchmark::State& state) {
  auto offload = Offload::spawn("bench", std::make_unique<Identity>(), WIDTH);
  if (!offload) {
    state.SkipWithError("spawn failed");
    return;
  }
  std::vector<float> block(WIDTH * BLOCK_FRAMES, 0.25f);
  for (auto _ : state) {
    offload->process(block);
    benchmark::DoNotOptimize(block.data());
  }
  // Items are frames, not samples: 1024 per iteration, although the block holds 2048 floats.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK_FRAMES));
}

void BM_CopyBlock(benchmark::State& state) {
  std::vector<float> block(WIDTH * BLOCK_FRAMES, 0.25f);
  std::vector<float> other(block.size());
  for (auto _ : state) {
    std::copy(block.begin(), block.end(), other.begin());
    // The second copy makes the baseline a round trip like the offload's, out of the block and
    // back into it.
    std::copy(other.begin(), other.end(), block.begin());
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK_FRAMES));
}

BENCHMARK(BM_OffloadProcess);
BENCHMARK(BM_CopyBlock);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // These must match the registered names; the reporter prints no ratio for a pair whose baseline
  // was not run.
  std::vector<std::pair<std::string, std::string>> pairs{{"BM_OffloadProcess", "BM_CopyBlock"}};
  tavrin::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
