// How late the audio-file reader comes for a consumer that takes a block every 21.3 ms, as an
// output's worker does: the reader thread at normal priority (the reference) against the same
// reader raised to SCHED_FIFO (output::FEEDER_RT_PRIORITY, where the process may). The consumer
// thread runs at the outputs' real-time priority when it can, so that it is not the one held
// back; each block it finds short it waits for, and the wait is the reader's lateness beyond its
// 120 ms lead. Counters: min_lead_ms (the least audio queued when a block was due: the lead less
// the reader's worst delay), worst_ms (the longest wait for one block), late_blocks, late_ms (all
// waits together), fifo (1 when the reader thread really ran SCHED_FIFO).
// Meant to be run under load, beside stress-ng or busy loops on the same cores, e.g.
//   taskset -c 0-5 stress-ng --io 8 --hdd 4 --vm 6 --vm-bytes 512M --fork 4 &
//   taskset -c 0-5 build/bench/file_reader_lateness_bench

#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/file_reader/file_reader.h"
#include "audio/pipeline/output/rt_priority.h"
#include "audio/streams/spsc_ring.h"
#include "tests/support/test_media.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BLOCK = 1024;
constexpr int SECONDS = 20;

struct File {
  pipeline::file_reader::testing::TempDir dir;
  std::string path = dir.file("noise.wav");
  File() {
    std::vector<float> samples(2 * RATE * (SECONDS + 5));
    std::uint32_t state = 1;
    for (float& s : samples) {
      state = state * 1664525u + 1013904223u;
      s = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    pipeline::file_reader::testing::write_f32_wav(path, RATE, 2, samples);
  }
};

const File& file() {
  static const File f;
  return f;
}

void BM_ReaderLateness(benchmark::State& state) {
  const bool fifo = state.range(0) != 0;
  double worst_ms = 0;
  double late_ms = 0;
  double min_lead_ms = 1e9;
  std::uint64_t late_blocks = 0;
  std::atomic<int> reader_policy{-1};
  for (auto _ : state) {
    auto [tx, rx] = input_bridge::broadcast_channel();
    auto [producer, consumer] = streams::sample_ring(2 * RATE);
    if (!tx.add(std::move(producer))) return state.SkipWithError("bridge refused the consumer");
    pipeline::file_reader::ReaderLinks links{
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<std::atomic<std::uint64_t>>(pipeline::file_reader::NO_SEEK),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<std::atomic<bool>>(false),
        nullptr,
        nullptr,
        {},
        [&reader_policy, fifo] {
          if (fifo) (void)pipeline::output::raise_current_thread_fifo(pipeline::output::FEEDER_RT_PRIORITY);
          reader_policy.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
        }};
    auto reader = pipeline::file_reader::start_audio_file_reader("f", file().path, std::move(rx), std::move(links));
    if (!reader) return state.SkipWithError("reader did not start");

    // The consumer, paced as an output's worker is.
    std::thread taker([&] {
      sched_param param{};
      param.sched_priority = static_cast<int>(pipeline::output::RT_PRIORITY);
      (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      std::vector<float> block(2 * BLOCK);
      while (consumer.queued() < block.size()) std::this_thread::sleep_for(1ms);
      const auto period = std::chrono::nanoseconds(1'000'000'000LL * BLOCK / RATE);
      auto next = Clock::now();
      for (std::size_t k = 0; k < SECONDS * RATE / BLOCK; ++k) {
        std::this_thread::sleep_until(next);
        const auto due = Clock::now();
        min_lead_ms = std::min(min_lead_ms, static_cast<double>(consumer.queued()) / 2.0 * 1000.0 / RATE);
        while (consumer.queued() < block.size()) std::this_thread::sleep_for(100us);
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
        if (waited > 0.5) {
          ++late_blocks;
          late_ms += waited;
          worst_ms = std::max(worst_ms, waited);
        }
        consumer.pop(block);
        // A late block moves the schedule on: the next one is due a period after it was taken.
        next = std::max(next + period, Clock::now());
      }
    });
    taker.join();
    reader->request_stop();
    reader->join();
  }
  state.counters["min_lead_ms"] = min_lead_ms;
  state.counters["worst_ms"] = worst_ms;
  state.counters["late_blocks"] = static_cast<double>(late_blocks);
  state.counters["late_ms"] = late_ms;
  state.counters["fifo"] = reader_policy.load() == SCHED_FIFO ? 1 : 0;
}

BENCHMARK(BM_ReaderLateness)->ArgName("fifo")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
