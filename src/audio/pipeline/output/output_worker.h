#pragma once

// What the output workers share: the handle their starters return, the options tests inject,
// and starting a named worker thread.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/clock/stop_signal.h"
#include "audio/clock/time_source.h"
#include "audio/pipeline/output/rt_priority.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"

namespace tavrin::audio::pipeline::output {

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
// swap ring before the worker's loop ever drains it. A stop request ends it at once: a worker
// stopped during its delay has nothing to wait for.
template <typename Worker>
void start_delay(Worker& worker, clock::TimeSource& time, clock::StopSignal& stop) noexcept {
  for (int i = 0; i < WORKER_START_SLICES && !stop.requested(); ++i) {
    worker.swap_pending();
    time.sleep_unless_stopped(WORKER_START_DELAY / WORKER_START_SLICES, stop);
  }
  worker.swap_pending();
}

// How a device capture ended by itself (its device went away, the server was lost), written on
// the connection's thread, read by the outputs that record it.
class DeviceEnd {
 public:
  void set(const error::AppError& error) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    ended_.store(true, std::memory_order_release);
  }
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  std::optional<error::AppError> error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::optional<error::AppError> error_;
};

// The captures a recorder's graph reads when it reads nothing else, replaced at each graph swap
// (empty when the graph also reads a file, a receiver or nothing at all). Once all of them have
// ended, what the recorder would go on writing is silence nobody heard: it ends there instead.
class DeviceFeeds {
 public:
  void set(std::vector<std::shared_ptr<const DeviceEnd>> captures) {
    const std::lock_guard lock(mutex_);
    captures_ = std::move(captures);
  }
  // The first capture's error once every one has ended; none before, and none without captures.
  // Normal priority threads only (it takes a lock).
  std::optional<error::AppError> all_ended() const {
    const std::lock_guard lock(mutex_);
    if (captures_.empty()) return std::nullopt;
    for (const auto& capture : captures_) {
      if (!capture->ended()) return std::nullopt;
    }
    return captures_.front()->error();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const DeviceEnd>> captures_;
};

// Where the workers take their time from and ask for real-time priority; the defaults are the
// real ones.
struct WorkerOptions {
  clock::TimeSource* time = &clock::real_time();
  RtSettings realtime{};
  // Recorders and network senders: once `server_lost` is set while `reads_devices` is (the
  // graph reads a device capture), the output ends there: its captures have stopped, and what
  // would follow is silence that was never heard.
  std::shared_ptr<const std::atomic<bool>> server_lost{};
  std::shared_ptr<const std::atomic<bool>> reads_devices{};
  // The output's id in the records the worker writes; empty: the worker's kind.
  std::string label{};
  // Recorders: the captures they record (none: the recording never ends for a device).
  std::shared_ptr<const DeviceFeeds> device_feeds{};

  // RT: whether that has happened.
  bool captures_lost() const noexcept {
    return server_lost && server_lost->load(std::memory_order_acquire) && reads_devices &&
           reads_devices->load(std::memory_order_acquire);
  }
};

// A recorder, network-sender or monitor worker: the controller through which the control
// thread sends it new graphs, and its thread, stopped and joined when the handle is dropped
// (declared last, so that it goes first).
template <worker::WorkerGraph G>
struct WorkerHandle {
  worker::WorkerCtrl<G> ctrl;
  lib::OwnedThread thread;
};

// RT, after each block of a worker that asked for real-time priority: a thread the kernel found
// running past its real-time budget has been dropped to normal priority (rt_priority.h); the
// first block after that logs ERROR "output {worker} overloaded: its graph needs more than real
// time" once, and the worker goes on at normal priority, where it can no longer starve or kill
// the rest of the program.
void note_overload(std::string_view worker) noexcept;

namespace detail {

// "{prefix}: {}" with the platform's reason, as a stream error.
error::AppError spawn_error(std::string_view prefix, std::error_code reason);

// Starts the owned thread `name` running `body(const std::atomic<bool>& stop, clock::StopSignal&
// woken)`: when the handle asks the thread to stop, the flag is set and a sleep on `woken` ends.
// When the platform refuses the thread, `body` and all it holds are freed here and the call
// fails with "{error_prefix}: {reason}".
template <typename Body>
std::expected<lib::OwnedThread, error::AppError> spawn_named(std::string name, std::string_view error_prefix,
                                                             Body body) {
  auto spawned = lib::OwnedThread::spawn(std::move(name), [body = std::move(body)](std::stop_token token) mutable {
    clock::StopSignal woken;
    const std::stop_callback on_stop(token, [&woken] { woken.request(); });
    const lib::StopMirror stop(std::move(token));
    body(stop.flag(), woken);
  });
  if (!spawned) return std::unexpected(spawn_error(error_prefix, spawned.error()));
  return std::move(*spawned);
}

}  // namespace detail
}  // namespace tavrin::audio::pipeline::output
