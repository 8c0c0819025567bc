#pragma once

// What the output workers share: the handle their starters return, the options tests inject,
// and starting a named worker thread.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/clock/time_source.h"
#include "audio/pipeline/output/rt_priority.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::output {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The compiled graph as an output worker needs it: the block it processes has `channels`
// channels, and ticker-paced outputs run at its `sample_rate`.
template <typename G>
concept OutputWorkerGraph = worker::WorkerGraph<G> && requires(const G& graph) {
  { graph.channels } -> std::convertible_to<std::uint64_t>;
  { graph.sample_rate } -> std::convertible_to<std::uint32_t>;
};

// Every worker waits this long after it starts before it allocates its block and runs.
inline constexpr std::chrono::milliseconds WORKER_START_DELAY{50};
inline constexpr int WORKER_START_SLICES = 5;

// A new worker's start delay, in slices, taking the graphs swapped in meanwhile: edits that
// follow a start at once (each reconcile swaps in a graph) would otherwise fill the two-slot
// swap ring before the worker's loop ever drains it.
template <typename Worker>
void start_delay(Worker& worker, clock::TimeSource& time) noexcept {
  for (int i = 0; i < WORKER_START_SLICES; ++i) {
    worker.swap_pending();
    time.sleep_for(WORKER_START_DELAY / WORKER_START_SLICES);
  }
  worker.swap_pending();
}

// Where the workers take their time from and ask for real-time priority; the defaults are the
// real ones.
struct WorkerOptions {
  clock::TimeSource* time = &clock::real_time();
  RtSettings realtime{};
};

// A recorder, network-sender or monitor worker: its stop flag, its thread and the controller
// through which the control thread sends it new graphs. Dropping a handle that still holds the
// thread sets the flag and waits for the thread.
template <worker::WorkerGraph G>
struct WorkerHandle {
  StopFlag stop;
  std::thread thread;
  worker::WorkerCtrl<G> ctrl;
  // Set by a recorder's thread when it ends, however it ends; null for the other workers, which
  // end only when told to.
  StopFlag ended;

  WorkerHandle(StopFlag stop_, std::thread thread_, worker::WorkerCtrl<G> ctrl_, StopFlag ended_ = nullptr)
      : stop(std::move(stop_)), thread(std::move(thread_)), ctrl(std::move(ctrl_)), ended(std::move(ended_)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  ~WorkerHandle() {
    if (!thread.joinable()) return;
    stop->store(true, std::memory_order_release);
    thread.join();
  }
};

namespace detail {

// "{prefix}: {}" with the platform's reason, as a stream error.
error::AppError spawn_error(std::string_view prefix, const std::system_error& failure);

// Names the calling thread, then runs `body`; anything that escapes it goes to the panic hook.
void run_named(const std::string& name, void (*body)(void*), void* context) noexcept;

// Starts a thread named `name` that runs `body`. When the platform refuses the thread, `body`
// and all it holds are freed here and the call fails with "{error_prefix}: {reason}".
template <typename Body>
std::expected<std::thread, error::AppError> spawn_named(std::string name, std::string_view error_prefix, Body body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      run_named(
          name, [](void* context) { (*static_cast<Body*>(context))(); }, &body);
    });
  } catch (const std::system_error& failure) {
    return std::unexpected(spawn_error(error_prefix, failure));
  }
}

}  // namespace detail
}  // namespace tavrin::audio::pipeline::output
