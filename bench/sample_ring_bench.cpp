// Sample ring bulk copies against plain memcpy of the same bytes (one copy in, one out).

#include "audio/health/health.h"
#include "audio/streams/bulk_push_counted.h"
#include "audio/streams/spsc_ring.h"
#include "bench/ratio_reporter.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tavrin::audio;

// Stereo blocks of 1024 frames into a one-second ring, the engine's common case; the odd
// capacity makes copies wrap at varying offsets.
constexpr std::size_t RING = 2 * 48000 + 1;

void BM_RingPushPop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = streams::sample_ring(RING);
  std::vector<float> in(n, 0.5f), out(n);
  for (auto _ : state) {
    tx.push(in);
    rx.pop(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

void BM_BulkPushCountedPop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = streams::sample_ring(RING);
  std::vector<float> in(n, 0.5f), out(n);
  for (auto _ : state) {
    streams::bulk_push_counted(tx, in, 2, health::TAP_RING_OVERRUN_SAMPLES);
    rx.pop(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

void BM_MemcpyTwice(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<float> in(n, 0.5f), store(RING), out(n);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > RING) at = 0;
    std::memcpy(store.data() + at, in.data(), n * sizeof(float));
    std::memcpy(out.data(), store.data() + at, n * sizeof(float));
    at += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

// Producer and consumer on two threads: the cost of the shared positions under contention.
void BM_RingTwoThreads(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = streams::sample_ring(RING);
  std::atomic<bool> stop{false};
  std::jthread consumer([&stop, rx = std::move(rx), n]() mutable {
    std::vector<float> out(n);
    while (!stop.load(std::memory_order_relaxed)) rx.pop(out);
  });
  std::vector<float> in(n, 0.5f);
  std::uint64_t pushed = 0;
  std::uint64_t moved = 0;  // pushes that found room: a push into a full ring moves nothing
  for (auto _ : state) {
    const std::size_t n_pushed = tx.push(in);
    pushed += n_pushed;
    moved += n_pushed > 0 ? 1 : 0;
  }
  stop = true;
  state.SetBytesProcessed(static_cast<std::int64_t>(pushed * sizeof(float)));
  // The time per iteration counts the empty pushes too; these count only the ones that moved data.
  state.counters["moving_pushes"] = static_cast<double>(moved);
  state.counters["moving_pushes_per_s"] = benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kIsRate);
  state.counters["samples_per_moving_push"] = moved > 0 ? static_cast<double>(pushed) / static_cast<double>(moved) : 0.0;
}

BENCHMARK(BM_RingPushPop)->Arg(256)->Arg(2048)->Arg(8192);
BENCHMARK(BM_BulkPushCountedPop)->Arg(256)->Arg(2048)->Arg(8192);
BENCHMARK(BM_MemcpyTwice)->Arg(256)->Arg(2048)->Arg(8192);
BENCHMARK(BM_RingTwoThreads)->Arg(2048);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_with_ratios(
      argc, argv, {{"BM_RingPushPop", "BM_MemcpyTwice"}, {"BM_BulkPushCountedPop", "BM_MemcpyTwice"}});
}
