// Soak run, not part of the unit tests: how late a system-clock-paced worker wakes for its
// blocks over a long run (60 s each by default; TAVRIN_SOAK_SECONDS changes it), at normal
// priority and at real-time priority, on an idle machine and with every core kept busy by
// normal-priority spinners. Reports the lateness percentiles in microseconds and the blocks the
// clock counted late (2 ms or more).
//
//   build-x/bench/worker_clock_soak_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "audio/clock/system_clock_ticker.h"
#include "audio/health/health.h"
#include "audio/pipeline/output/rt_thread.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "audio/pipeline/worker/worker_loop.h"

namespace {

using namespace tavrin::audio;
using Nanos = clock::Nanos;

// A monitor-like graph: a little arithmetic per block, nothing else.
struct SoakGraph {
  std::uint64_t channels = 2;
  std::uint32_t sample_rate = 48000;
  float phase = 0.0f;
  void process_block(std::span<float> out) noexcept {
    for (float& s : out) {
      phase += 0.001f;
      s = phase;
    }
  }
  friend void release_demand_holds(SoakGraph&) noexcept {}
};

// Real time, recording how long after its deadline each sleep returned.
class MeasuringTime final : public clock::TimeSource {
 public:
  explicit MeasuringTime(std::size_t capacity) { lateness_ns_.reserve(capacity); }
  clock::Instant now() noexcept override { return clock::real_time().now(); }
  void sleep_for(Nanos d) noexcept override { clock::real_time().sleep_for(d); }
  void sleep_until(clock::Instant deadline) noexcept override {
    clock::real_time().sleep_until(deadline);
    if (lateness_ns_.size() < lateness_ns_.capacity())
      lateness_ns_.push_back(std::max<Nanos::rep>((now() - deadline).count(), 0));
  }
  std::vector<Nanos::rep>& lateness() { return lateness_ns_; }

 private:
  std::vector<Nanos::rep> lateness_ns_;  // reserved up front: the worker never allocates
};

int soak_seconds() {
  const char* env = std::getenv("TAVRIN_SOAK_SECONDS");
  const int s = env ? std::atoi(env) : 0;
  return s > 0 ? s : 60;
}

// Arguments: real-time priority (0/1), background load on every core (0/1).
void BM_SystemTickerLateness(benchmark::State& state) {
  const bool realtime = state.range(0) != 0;
  const bool loaded = state.range(1) != 0;
  const int seconds = soak_seconds();
  for (auto _ : state) {
    std::atomic<bool> stop_load{false};
    std::vector<std::jthread> load;
    if (loaded) {
      for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&] {
          volatile std::uint64_t x = 0;
          while (!stop_load.load(std::memory_order_relaxed)) x = x + 1;
        });
    }
    const std::size_t ticks = static_cast<std::size_t>(seconds) * 48000 / 1024 + 8;
    MeasuringTime time(ticks);
    const std::uint64_t late_before = health::CLOCK_LATE_BLOCKS.load();
    health::take_clock_late_max_us();
    std::atomic<bool> stop{false};
    bool promoted = false;
    std::thread worker([&] {
      auto [dsp, ctrl] = pipeline::worker::dsp_worker(SoakGraph{});
      std::optional<pipeline::output::RtThread> rt;
      if (realtime)
        rt.emplace(pipeline::output::RtThread::promote(
            "soak", 48000, {"unix:path=/nonexistent/tavrin-soak-bus", std::chrono::milliseconds(200)}));
      promoted = rt && rt->promoted();
      clock::SystemClockTicker ticker(48000, Nanos(0), time);
      std::vector<float> block(2 * 1024);
      auto sink = [](std::span<const float>) noexcept -> pipeline::worker::SinkResult { return {}; };
      (void)pipeline::worker::run_worker_loop(dsp, ticker, stop, block, sink);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    worker.join();
    stop_load = true;
    load.clear();

    auto& late = time.lateness();
    std::sort(late.begin(), late.end());
    auto pct = [&](double p) {
      if (late.empty()) return 0.0;
      const auto i = std::min(late.size() - 1, static_cast<std::size_t>(p * static_cast<double>(late.size())));
      return static_cast<double>(late[i]) / 1000.0;
    };
    state.counters["promoted"] = promoted ? 1 : 0;
    state.counters["ticks"] = static_cast<double>(late.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["p999_us"] = pct(0.999);
    state.counters["max_us"] = late.empty() ? 0.0 : static_cast<double>(late.back()) / 1000.0;
    state.counters["late_blocks"] = static_cast<double>(health::CLOCK_LATE_BLOCKS.load() - late_before);
    state.counters["clock_max_us"] = static_cast<double>(health::take_clock_late_max_us());
  }
}

BENCHMARK(BM_SystemTickerLateness)
    ->ArgNames({"fifo", "load"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
