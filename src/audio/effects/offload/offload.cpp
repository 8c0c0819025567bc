/*
 * Moves audio through a processor on another thread by way of two sample rings. process pushes the
 * caller's block into the input ring and overwrites it with older audio from the return ring,
 * while the worker drains the first, calls the processor and fills the second. spawn puts a block
 * of silence in the return ring before the thread starts, and that head start is the latency. On
 * destruction a stop flag goes one way and an ended flag comes back under a shared mutex; a worker
 * that misses the deadline is detached and stays in the stuck counts until it returns.
 */
#include "audio/effects/offload/offload.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "audio/health/health.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "runtime/thread_name.h"

namespace tavrin::audio::effects::offload {

namespace {

constexpr std::chrono::milliseconds POLL{1};

std::atomic<std::size_t> STUCK_WORKERS{0};
// By spawn name; changed only when a drop leaves a worker and when such a worker returns.
std::mutex STUCK_BY_NAME_MUTEX;
std::map<std::string, std::size_t, std::less<>> STUCK_BY_NAME;

// Keys are full thread names, prefix included. An entry is erased when its count falls to zero, so
// names whose workers have all returned take no room.
void count_stuck(const std::string& name, bool more) {
  std::lock_guard lock(STUCK_BY_NAME_MUTEX);
  if (more) {
    ++STUCK_BY_NAME[name];
  } else if (const auto found = STUCK_BY_NAME.find(name); found != STUCK_BY_NAME.end() && --found->second == 0) {
    STUCK_BY_NAME.erase(found);
  }
}

// Hands the processor to the worker at start, and back to spawn when the thread never starts.
struct Slot {
  std::mutex mutex;
  ProcessorBox processor;
};

}  // namespace

std::size_t stuck_workers() noexcept { return STUCK_WORKERS.load(std::memory_order_acquire); }

std::size_t stuck_workers(std::string_view name) {
  std::lock_guard lock(STUCK_BY_NAME_MUTEX);
  const auto found = STUCK_BY_NAME.find(fmt::format("offload:{}", name));
  return found == STUCK_BY_NAME.end() ? 0 : found->second;
}

std::size_t push_aligned(streams::SampleProducer& ring, std::span<const float> samples, std::size_t width) noexcept {
  // Rounding down to whole frames keeps the channels from shifting: at width 2, with 9 samples
  // free and 12 offered, 8 are pushed and 4 counted as lost.
  const std::size_t n = std::min(ring.free_space(), samples.size()) / width * width;
  if (n < samples.size()) health::count(health::OFFLOAD_RING_OVERRUN_SAMPLES, samples.size() - n);
  return ring.push(samples.first(n));
}

Offload::Offload(streams::SampleProducer input, streams::SampleConsumer returns, std::shared_ptr<Shared> shared,
                 std::thread thread, std::size_t width, std::string name) noexcept
    : input_(std::move(input)),
      returns_(std::move(returns)),
      shared_(std::move(shared)),
      thread_(std::move(thread)),
      width_(width),
      name_(std::move(name)) {}

std::expected<Offload, ProcessorBox> Offload::spawn(std::string_view name, ProcessorBox processor,
                                                    std::size_t width) {
  if (width == 0) {
    TLOG_ERROR("offload: width must be at least 1");
    return std::unexpected(std::move(processor));
  }
  auto [input_tx, input_rx] = streams::sample_ring(width * RING_FRAMES);
  auto [return_tx, return_rx] = streams::sample_ring(width * RING_FRAMES);
  const std::vector<float> pad(width * BLOCK_FRAMES, 0.0f);
  if (return_tx.push(pad) != pad.size()) {
    TLOG_ERROR("offload: failed to prefill return ring pad");
    return std::unexpected(std::move(processor));
  }

  // If the thread constructor throws, the lambda and its captures are gone, but this second
  // reference to the slot still holds the processor for the caller.
  auto slot = std::make_shared<Slot>();
  slot->processor = std::move(processor);
  auto shared = std::make_shared<Shared>();
  std::string thread_name = fmt::format("offload:{}", name);
  try {
    std::thread worker(
        [slot, shared, width, input = std::move(input_rx), returns = std::move(return_tx), thread_name]() mutable {
          runtime::set_current_thread_name(thread_name);
          try {
            ProcessorBox owned;
            {
              std::lock_guard lock(slot->mutex);
              owned = std::move(slot->processor);
            }
            std::vector<float> in(width * BLOCK_FRAMES);
            std::vector<float> out;
            out.reserve(width * BLOCK_FRAMES);
            while (!shared->stop.load(std::memory_order_acquire)) {
              // A partial frame stays queued until the rest of it arrives; at width 2, 5 queued
              // samples give 4.
              const std::size_t waiting = input.queued() / width * width;
              if (waiting == 0) {
                std::this_thread::sleep_for(POLL);
                continue;
              }
              const std::size_t taken = input.pop(std::span(in).first(std::min(waiting, in.size())));
              // Clearing keeps the reserved capacity, so output of up to one block needs no new
              // allocation.
              out.clear();
              owned->process(std::span<const float>(in).first(taken), out);
              push_aligned(returns, out, width);
            }
          } catch (...) {
            // An exception leaving the thread function would end the whole program. Unwinding has
            // already destroyed the processor here, and from now on process finds nothing new in
            // the return ring.
            shared->panicked.store(true, std::memory_order_release);
            lib::report_panic(lib::current_exception_text());
          }
          // Reached after a normal stop and after an exception alike. Setting ended and reading
          // detached under one lock means either the destructor sees the end or this worker sees
          // that it was given up, so the stuck count goes down only if it went up.
          std::lock_guard lock(shared->mutex);
          shared->ended = true;
          shared->ended_cv.notify_all();
          if (shared->detached) {
            STUCK_WORKERS.fetch_sub(1, std::memory_order_acq_rel);
            count_stuck(thread_name, false);
          }
        });
    return Offload(std::move(input_tx), std::move(return_rx), std::move(shared), std::move(worker), width,
                   std::move(thread_name));
  } catch (const std::system_error& failure) {
    TLOG_WARN("offload: failed to spawn worker thread", logs::field("error", failure.code().message()));
    std::lock_guard lock(slot->mutex);
    return std::unexpected(std::move(slot->processor));
  }
}

Offload::~Offload() {
  // A moved-from Offload has no thread and a null shared_, so it must leave before the stop flag
  // is touched.
  if (!thread_.joinable()) return;
  shared_->stop.store(true, std::memory_order_release);
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->ended_cv.wait_for(lock, STOP_TIMEOUT, [&] { return shared_->ended; });
    if (!ended) {
      shared_->detached = true;
      STUCK_WORKERS.fetch_add(1, std::memory_order_acq_rel);
      count_stuck(name_, true);
    }
  }
  if (!ended) {
    thread_.detach();
    TLOG_ERROR(
        fmt::format("offload: worker {} did not stop within {} ms; left running detached", name_, STOP_TIMEOUT.count()),
        logs::field("stuck_workers", std::uint64_t{stuck_workers()}));
    return;
  }
  // The worker has already announced its end, so this join only waits for the last steps of the
  // thread function.
  thread_.join();
  if (shared_->panicked.load(std::memory_order_acquire)) TLOG_WARN("offload: worker thread panicked");
}

void Offload::process(std::span<float> block) noexcept {
  const std::size_t len = block.size();
  if (len == 0) return;
  // The input has to be handed over first, because the pop below writes into the same memory.
  push_aligned(input_, block, width_);
  const std::size_t keep = len + width_ * BLOCK_FRAMES;
  if (const std::size_t waiting = returns_.queued(); waiting > keep) {
    // One block beyond the current request is tolerated. At width 2 with len 959, keep is 3007;
    // 5000 waiting samples are 1993 too many, and 1992 are skipped so that reading still starts on
    // a frame.
    const std::size_t excess = (waiting - keep) / width_ * width_;
    health::count(health::OFFLOAD_RESYNC_DROPPED_SAMPLES, returns_.skip(excess));
  }
  const std::size_t got = returns_.pop(block);
  if (got < len) {
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0.0f);
    health::count(health::OFFLOAD_STARVED_SAMPLES, len - got);
    starved_->fetch_add(len - got, std::memory_order_relaxed);
  }
}

}  // namespace tavrin::audio::effects::offload
