#pragma once

// A block processor moved off an output's real-time worker onto a thread of its own, behind two
// lock-free rings: the real-time side hands each block over and takes back the processed audio
// of one block earlier, so the effect adds exactly 1024 frames of latency and never waits.
//
// Contract
// - Offload::process is called by one real-time thread at a time; it allocates nothing, takes no
//   lock and never waits. Where the worker has not delivered, the block is filled with zeros and
//   counted in OFFLOAD_STARVED_SAMPLES; a return ring running ahead by more than one block is cut
//   back (OFFLOAD_RESYNC_DROPPED_SAMPLES); samples that do not fit the input ring are counted in
//   OFFLOAD_RING_OVERRUN_SAMPLES.
// - The worker polls its input ring every 1 ms, takes at most 1024 whole frames at a time, and
//   owns the processor from its start until it ends; the processor, the rings' far ends and the
//   buffers are released on the worker thread.
// - Dropping the Offload stops the worker and waits for it at most STOP_TIMEOUT (do that off the
//   real-time thread). A worker still inside its processor then (a plugin stuck in its process
//   call) is logged, left to run detached with everything it owns, and counted by
//   stuck_workers() until it returns: the thread releasing the graph never hangs on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::effects::offload {

inline constexpr std::size_t BLOCK_FRAMES = 1024;
inline constexpr std::size_t RING_FRAMES = 16384;
inline constexpr std::chrono::milliseconds STOP_TIMEOUT{1000};

// Workers left running detached by a drop that are still inside their processor.
std::size_t stuck_workers() noexcept;
// The same for the workers spawned under `name`: what a new instance of the same plugin may be
// refused on, so that a plugin that hangs cannot pile up threads and memory without bound.
std::size_t stuck_workers(std::string_view name);

// What runs on the worker.
class BlockProcessor {
 public:
  virtual ~BlockProcessor() = default;
  // Worker thread. `in` holds whole frames, at most 1024; `out` arrives empty with room for one
  // block of the offload's width. One output sample per input sample keeps the latency at one
  // block.
  virtual void process(std::span<const float> in, std::vector<float>& out) = 0;
};

using ProcessorBox = std::unique_ptr<BlockProcessor>;

// Pushes as many whole frames of `samples` as fit into `ring`; the rest (whole frames that did
// not fit and a trailing partial frame) is added to OFFLOAD_RING_OVERRUN_SAMPLES. Returns the
// number of samples pushed. Real-time safe.
std::size_t push_aligned(streams::SampleProducer& ring, std::span<const float> samples, std::size_t width) noexcept;

class Offload {
 public:
  // Starts the worker "offload:{name}" for `width` interleaved channels. When it cannot start
  // (width 0, the return ring refusing its pre-fill, no thread), the reason is logged and the
  // processor comes back so that the caller can run it otherwise.
  static std::expected<Offload, ProcessorBox> spawn(std::string_view name, ProcessorBox processor,
                                                    std::size_t width);

  Offload(Offload&&) noexcept = default;
  Offload& operator=(Offload&&) = delete;
  ~Offload();

  // RT. Hands `block` to the worker and fills it with the processed samples of an earlier block,
  // zeros where none were ready. An empty block is left alone.
  void process(std::span<float> block) noexcept;

  std::size_t width() const noexcept { return width_; }
  // Samples the worker has returned and process has not yet taken.
  std::size_t returned() const noexcept { return returns_.queued(); }
  // This offload's share of OFFLOAD_STARVED_SAMPLES, for a watcher on another thread.
  std::shared_ptr<const std::atomic<std::uint64_t>> starved() const noexcept { return starved_; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> panicked{false};
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;     // the worker has let go of its processor
    bool detached = false;  // nobody joins it; it counts itself out of stuck_workers()
  };

  Offload(streams::SampleProducer input, streams::SampleConsumer returns, std::shared_ptr<Shared> shared,
          std::thread thread, std::size_t width, std::string name) noexcept;

  streams::SampleProducer input_;
  streams::SampleConsumer returns_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::size_t width_;
  std::string name_;
  std::shared_ptr<std::atomic<std::uint64_t>> starved_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavrin::audio::effects::offload
