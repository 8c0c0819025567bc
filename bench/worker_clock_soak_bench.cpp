// Soak run, not part of the unit tests: how late a system-clock-paced worker wakes for its
// blocks over a long run (60 s each by default; TAVRIN_SOAK_SECONDS changes it), at normal
// priority and at real-time priority, on an idle machine and with every core kept busy by
// normal-priority spinners. Reports the lateness percentiles of every tick in microseconds, the
// blocks the clock counted late (2 ms or more), and in the label whether a "fifo" row really ran
// at real-time priority.
//
//   build-x/bench/worker_clock_soak_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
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

// Real time, recording how late each tick came after its deadline. A tick that slept is late by
// how long after its deadline the sleep returned; a tick already due does not sleep, and is late
// by how far the ticker's look at the clock came after its deadline. With no catch-up allowed
// the ticker's next deadline is one period after the deadline it slept to, or after the look
// at the clock of a tick that came late.
class MeasuringTime final : public clock::TimeSource {
 public:
  MeasuringTime(std::size_t capacity, Nanos period) : period_(period) { lateness_ns_.reserve(capacity); }
  clock::Instant now() noexcept override {
    last_now_ = clock::real_time().now();
    return last_now_;
  }
  void sleep_for(Nanos d) noexcept override { clock::real_time().sleep_for(d); }
  void sleep_until(clock::Instant deadline) noexcept override {
    clock::real_time().sleep_until(deadline);
    record(clock::real_time().now() - deadline);
    base_ = deadline;
    slept_ = true;
  }
  // Once per tick, after its wait.
  void tick() noexcept {
    if (!slept_) {
      if (have_base_) record(last_now_ - (*base_ + period_));
      base_ = last_now_;
    }
    have_base_ = true;
    slept_ = false;
  }
  std::vector<Nanos::rep>& lateness() { return lateness_ns_; }

 private:
  void record(Nanos late) noexcept {
    if (lateness_ns_.size() < lateness_ns_.capacity()) lateness_ns_.push_back(std::max<Nanos::rep>(late.count(), 0));
  }

  Nanos period_;
  clock::Instant last_now_{};
  std::optional<clock::Instant> base_;
  bool slept_ = false;
  bool have_base_ = false;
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
    MeasuringTime time(ticks, clock::SystemClockTicker::period_for(48000));
    const std::uint64_t late_before = health::CLOCK_LATE_BLOCKS.load();
    health::take_clock_late_max_us();
    std::atomic<bool> stop{false};
    bool promoted = false;
    bool realtime_policy = false;
    std::thread worker([&] {
      auto [dsp, ctrl] = pipeline::worker::dsp_worker(SoakGraph{});
      std::optional<pipeline::output::RtThread> rt;
      if (realtime)
        rt.emplace(pipeline::output::RtThread::promote(
            "soak", 48000, {"unix:path=/nonexistent/tavrin-soak-bus", std::chrono::milliseconds(200)}));
      promoted = rt && rt->promoted();
      const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      realtime_policy = policy == SCHED_FIFO || policy == SCHED_RR;
      clock::SystemClockTicker ticker(48000, Nanos(0), time);
      std::vector<float> block(2 * 1024);
      auto sink = [&time](std::span<const float>) noexcept -> pipeline::worker::SinkResult {
        time.tick();
        return {};
      };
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
    state.counters["rt_policy"] = realtime_policy ? 1 : 0;
    state.SetLabel(!realtime          ? "normal priority"
                   : realtime_policy ? "ran at real-time priority"
                                     : "asked for real-time priority and did NOT get it");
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
