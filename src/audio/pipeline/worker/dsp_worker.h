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
//
// The graph type G is the compiled output graph: it processes one block into the worker's
// output buffer, and gives up its demand holds on inbound network sources when it is replaced.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <thread>
#include <utility>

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

inline constexpr std::size_t SWAP_RING_CAPACITY = 2;
inline constexpr std::size_t RETIRE_RING_CAPACITY = 4;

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
  DspWorker& operator=(DspWorker&&) noexcept = default;

  // The graph the worker runs; written only by swap_pending.
  G& graph() noexcept { return *graph_; }

  // RT (output worker): no allocation, freeing, locks or logging.
  // Takes every graph waiting in the swap ring, one after another; each replaced graph releases
  // its demand holds and goes back through the retire ring.
  void swap_pending() noexcept {
    while (std::optional<GraphBox<G>> next = swaps_.try_pop()) {
      GraphBox<G> old = std::exchange(graph_, std::move(*next));
      release_demand_holds(*old);
      // Cannot fail while send_graph drains before it pushes; if it ever did, `old` would be
      // freed here, on the worker, as the one allowed exception.
      (void)retired_.try_push(std::move(old));
    }
  }

 private:
  friend std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker<G>(G graph);
  DspWorker(GraphBox<G> graph, streams::RingConsumer<GraphBox<G>> swaps, streams::RingProducer<GraphBox<G>> retired)
      : graph_(std::move(graph)), swaps_(std::move(swaps)), retired_(std::move(retired)) {}

  GraphBox<G> graph_;
  streams::RingConsumer<GraphBox<G>> swaps_;
  streams::RingProducer<GraphBox<G>> retired_;
};

// Control side: the writing end of the swap ring and the reading end of the retire ring.
template <WorkerGraph G>
class WorkerCtrl {
 public:
  WorkerCtrl(WorkerCtrl&&) noexcept = default;
  WorkerCtrl& operator=(WorkerCtrl&&) noexcept = default;

  // Control thread. Frees the graphs the worker has given back, then queues `graph` for the
  // worker. With two graphs already waiting the new graph is freed and the call fails with the
  // stream error "worker swap queue full"; the worker keeps what it runs.
  std::expected<void, error::AppError> send_graph(G graph) {
    while (retired_.try_pop()) {
    }
    if (!swaps_.try_push(std::make_unique<G>(std::move(graph)))) return std::unexpected(swap_queue_full());
    return {};
  }

  // Control thread. As send_graph, but with two graphs waiting it waits up to `patience` for the
  // worker to take one (on a loaded machine a worker can go unscheduled for tens of milliseconds
  // while edits come faster), and stops waiting as soon as `gone()` says the worker takes no
  // more graphs. When the graph could not be queued it is handed back.
  template <std::predicate Gone>
  std::expected<void, G> send_graph_waiting(G graph, std::chrono::milliseconds patience, Gone gone) {
    auto box = std::make_unique<G>(std::move(graph));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      while (retired_.try_pop()) {
      }
      if (swaps_.try_push(std::move(box))) return {};
      if (gone() || std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::move(*box));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  friend std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker<G>(G graph);
  WorkerCtrl(streams::RingProducer<GraphBox<G>> swaps, streams::RingConsumer<GraphBox<G>> retired)
      : swaps_(std::move(swaps)), retired_(std::move(retired)) {}

  streams::RingProducer<GraphBox<G>> swaps_;
  streams::RingConsumer<GraphBox<G>> retired_;
};

// Both rings, with `graph` as the worker's current graph. Control thread.
template <WorkerGraph G>
std::pair<DspWorker<G>, WorkerCtrl<G>> dsp_worker(G graph) {
  auto [swap_tx, swap_rx] = streams::make_ring<GraphBox<G>>(SWAP_RING_CAPACITY);
  auto [retire_tx, retire_rx] = streams::make_ring<GraphBox<G>>(RETIRE_RING_CAPACITY);
  return {DspWorker<G>(std::make_unique<G>(std::move(graph)), std::move(swap_rx), std::move(retire_tx)),
          WorkerCtrl<G>(std::move(swap_tx), std::move(retire_rx))};
}

}  // namespace tavrin::audio::pipeline::worker
