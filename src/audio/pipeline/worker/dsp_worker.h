#pragma once

// A running output's graph and its hand-over: the control thread sends a replacement graph to
// the worker through a swap ring, the worker takes it at the top of its next loop pass and sends
// the replaced graph back through a retire ring, so that graphs are built and freed on the
// control thread and the worker never waits, allocates or frees.
//
// Contract
// - DspWorker is used only by its worker thread, WorkerCtrl only by the control thread; neither
//   ever waits on the other.
// - Rings: swap SWAP_RING_CAPACITY graphs (control -> worker), retire RETIRE_RING_CAPACITY
//   graphs (worker -> control). send_graph empties the retire ring before it pushes, so at most
//   three graphs can be on their way back at once (two waiting in the swap ring, one being
//   replaced); the retire ring never fills and the worker never frees a graph itself.
// - Whatever is still in the rings when both sides are gone is freed with them.
// - Hand-over: the worker counts the graphs it takes, and its end counts as taking them all. A
//   send returns a HandOver that is done once the worker no longer reads the graph the sent one
//   replaces; only then may the control thread take that graph's input rings away. Each move of
//   the count wakes a control thread that sleeps on it (HandOver::wait_until).
// - Head start: a waiting graph that says it is not ready to start (its input rings do not
//   hold a first block yet) is left waiting while the worker runs the graph it has, for at most
//   START_PATIENCE_CALLS calls of swap_pending, so that a swap never starts on empty rings.
//
// The graph type G is the compiled output graph: it processes one block into the worker's
// output buffer, and gives up its demand holds on inbound network sources when it is replaced.
// It may also tell whether it is ready to start (`ready_to_start(const G&)`).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "audio/clock/wakeup.h"
#include "audio/streams/spsc_ring.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::worker {

template <typename G>
concept WorkerGraph = std::move_constructible<G> && requires(G& graph, std::span<float> out) {
  { graph.process_block(out) }
  noexcept;
  // Drops every demand hold the graph's receivers keep on their inbound sources, decreasing each
  // source's count of holders, so that the network side learns at once that nobody listens.
  { release_demand_holds(graph) }
  noexcept;
};

// Whether a waiting graph can start now; a graph type that cannot tell is always ready.
template <typename G>
bool graph_ready_to_start(const G& graph) noexcept {
  if constexpr (requires {
                  { ready_to_start(graph) } noexcept -> std::same_as<bool>;
                }) {
    return ready_to_start(graph);
  } else {
    return true;
  }
}

inline constexpr std::size_t SWAP_RING_CAPACITY = 2;
inline constexpr std::size_t RETIRE_RING_CAPACITY = 4;
// swap_pending calls (one per block in the worker loop) a graph that is not ready to start
// waits before it is swapped in regardless: an input that never delivers must not hold an edit
// back for long.
inline constexpr std::uint32_t START_PATIENCE_CALLS = 8;

inline constexpr std::uint64_t TAKEN_ALL = std::numeric_limits<std::uint64_t>::max();

// The graphs a worker has taken so far, and the wake-up it calls each time that count moves.
struct TakenGraphs {
  std::atomic<std::uint64_t> count{0};  // written only by the worker; TAKEN_ALL once it has ended
  clock::Wakeup moved;
};

// One graph handed to a worker, as the control side follows it.
class HandOver {
 public:
  HandOver() = default;  // nothing to wait for: done
  HandOver(std::shared_ptr<const TakenGraphs> taken, std::uint64_t ticket) noexcept
      : taken_(std::move(taken)), ticket_(ticket) {}

  // Any thread. True once the worker has taken this graph (or a later one) or has ended: from
  // then on it no longer reads the graph this one replaced.
  bool done() const noexcept { return !taken_ || taken_->count.load(std::memory_order_acquire) >= ticket_; }

  // Control thread. Sleeps until done() or `deadline`, whichever comes first, and returns done();
  // the worker's take (or its end) is what wakes it.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const noexcept {
    for (;;) {
      if (!taken_) return true;
      // Read before done(): a take after this point cuts the sleep short.
      const std::uint32_t seen = taken_->moved.generation();
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      taken_->moved.wait(seen, left);
    }
  }

 private:
  std::shared_ptr<const TakenGraphs> taken_;
  std::uint64_t ticket_ = 0;
};

// The text of the error send_graph fails with when two graphs are already waiting.
error::AppError swap_queue_full();

template <WorkerGraph G>
using GraphBox = std::unique_ptr<G>;

template <WorkerGraph G>
class DspWorker;
template <WorkerGraph G>
class WorkerCtrl;
template <WorkerGraph G>
std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker(G graph);

// Worker side: the current graph, the reading end of the swap ring and the writing end of the
// retire ring.
template <WorkerGraph G>
class DspWorker {
 public:
  DspWorker(DspWorker&&) noexcept = default;
  DspWorker& operator=(DspWorker&& other) noexcept {
    if (this != &other) {
      end();
      graph_ = std::move(other.graph_);
      swaps_ = std::move(other.swaps_);
      retired_ = std::move(other.retired_);
      taken_ = std::move(other.taken_);
      held_ = other.held_;
    }
    return *this;
  }
  DspWorker(const DspWorker&) = delete;
  DspWorker& operator=(const DspWorker&) = delete;
  // The worker reads no graph any more: every hand-over is done.
  ~DspWorker() { end(); }

  // The graph the worker runs; written only by swap_pending.
  G& graph() noexcept { return *graph_; }

  // RT (output worker): no allocation, freeing, locks or logging; one futex wake (which never
  // blocks) after a pass that took a graph.
  // Takes the graphs waiting in the swap ring, one after another, as each is ready to start (or
  // has waited START_PATIENCE_CALLS calls); each replaced graph releases its demand holds and
  // goes back through the retire ring.
  void swap_pending() noexcept {
    bool took = false;
    while (GraphBox<G>* next = swaps_.front()) {
      if (!graph_ready_to_start(**next) && ++held_ < START_PATIENCE_CALLS) break;
      held_ = 0;
      GraphBox<G> old = std::exchange(graph_, std::move(*next));
      swaps_.skip(1);  // the emptied box
      // Found beside the graph type (dag::carry_over for the compiled graph): the new graph's
      // sources go on where the old ones stopped.
      if constexpr (requires(G& a, G& b) { carry_over(a, b); }) carry_over(*graph_, *old);
      release_demand_holds(*old);
      // Cannot fail while send_graph drains before it pushes; if it ever did, `old` would be
      // freed here, on the worker, as the one allowed exception.
      (void)retired_.try_push(std::move(old));
      taken_->count.fetch_add(1, std::memory_order_release);
      took = true;
    }
    if (took) taken_->moved.notify();
  }

 private:
  friend std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker<G>(G graph);
  DspWorker(GraphBox<G> graph, streams::RingConsumer<GraphBox<G>> swaps, streams::RingProducer<GraphBox<G>> retired,
            std::shared_ptr<TakenGraphs> taken)
      : graph_(std::move(graph)), swaps_(std::move(swaps)), retired_(std::move(retired)), taken_(std::move(taken)) {}

  void end() noexcept {
    if (!taken_) return;
    taken_->count.store(TAKEN_ALL, std::memory_order_release);
    taken_->moved.notify();
  }

  GraphBox<G> graph_;
  streams::RingConsumer<GraphBox<G>> swaps_;
  streams::RingProducer<GraphBox<G>> retired_;
  std::shared_ptr<TakenGraphs> taken_;
  std::uint32_t held_ = 0;  // calls the first waiting graph has been held back
};

// Control side: the writing end of the swap ring and the reading end of the retire ring.
template <WorkerGraph G>
class WorkerCtrl {
 public:
  WorkerCtrl(WorkerCtrl&&) noexcept = default;
  WorkerCtrl& operator=(WorkerCtrl&&) noexcept = default;

  // Control thread. Frees the graphs the worker has given back, then queues `graph` for the
  // worker and returns its hand-over. With two graphs already waiting the new graph is freed and
  // the call fails with the stream error "worker swap queue full"; the worker keeps what it runs.
  std::expected<HandOver, error::AppError> send_graph(G graph) {
    while (retired_.try_pop()) {
    }
    if (!swaps_.try_push(std::make_unique<G>(std::move(graph)))) return std::unexpected(swap_queue_full());
    return HandOver(taken_, ++sent_);
  }

  // Control thread. As send_graph, but with two graphs waiting it waits up to `patience` for the
  // worker to take one (on a loaded machine a worker can go unscheduled for tens of milliseconds
  // while edits come faster), and stops waiting as soon as `gone()` says the worker takes no
  // more graphs. When the graph could not be queued it is handed back. The worker's take wakes
  // the wait; `gone()` is asked again at least every GONE_POLL.
  template <std::predicate Gone>
  std::expected<HandOver, G> send_graph_waiting(G graph, std::chrono::milliseconds patience, Gone gone) {
    auto box = std::make_unique<G>(std::move(graph));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      // Read before the push: a take after this point cuts the sleep short.
      const std::uint32_t seen = taken_->moved.generation();
      while (retired_.try_pop()) {
      }
      if (swaps_.try_push(std::move(box))) return HandOver(taken_, ++sent_);
      const auto now = std::chrono::steady_clock::now();
      if (gone() || now >= deadline) return std::unexpected(std::move(*box));
      taken_->moved.wait(seen, std::min<std::chrono::steady_clock::duration>(GONE_POLL, deadline - now));
    }
  }

 private:
  friend std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker<G>(G graph);
  // How often a waiting send asks `gone()` again: what it tells is not always the worker's end.
  static constexpr std::chrono::milliseconds GONE_POLL{1};

  WorkerCtrl(streams::RingProducer<GraphBox<G>> swaps, streams::RingConsumer<GraphBox<G>> retired,
             std::shared_ptr<const TakenGraphs> taken)
      : swaps_(std::move(swaps)), retired_(std::move(retired)), taken_(std::move(taken)) {}

  streams::RingProducer<GraphBox<G>> swaps_;
  streams::RingConsumer<GraphBox<G>> retired_;
  std::shared_ptr<const TakenGraphs> taken_;
  std::uint64_t sent_ = 0;  // graphs queued so far; the worker takes them in this order
};

// Both rings, with `graph` as the worker's current graph. Control thread.
template <WorkerGraph G>
std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker(G graph) {
  auto [swap_tx, swap_rx] = streams::make_ring<GraphBox<G>>(SWAP_RING_CAPACITY);
  auto [retire_tx, retire_rx] = streams::make_ring<GraphBox<G>>(RETIRE_RING_CAPACITY);
  auto taken = std::make_shared<TakenGraphs>();
  return {DspWorker<G>(std::make_unique<G>(std::move(graph)), std::move(swap_rx), std::move(retire_tx), taken),
          WorkerCtrl<G>(std::move(swap_tx), std::move(retire_rx), std::move(taken))};
}

}  // namespace tavrin::audio::pipeline::worker
