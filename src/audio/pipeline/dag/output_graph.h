#pragma once

// The compiled processing graph of one output, run block by block on the output's worker.
// Everything the block path touches was allocated when the graph was compiled; nothing of it is
// reset between blocks, and nothing is shared with other threads but atomics, lock-free rings and
// the receivers' try-only locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/clock/time_source.h"
#include "audio/pipeline/dag/dag_node.h"
#include "audio/pipeline/dag/terminal_edge.h"

namespace tavrin::audio::pipeline::dag {

struct OutputGraph {
  std::vector<DagNode> nodes;           // topological: every edge's source comes before its consumer
  std::vector<TerminalEdge> terminals;  // mixed into the output block; none for monitor and wire outputs
  // Blocks processed; shared with the output's description, read by the xrun thread.
  std::shared_ptr<std::atomic<std::uint64_t>> block_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t channels = 2;  // of the output block; the caller sets a speaker's and recording's
  std::uint32_t latency_frames = 0;
  std::uint32_t sample_rate = 48000;
  // The sources' monotonic clock; tests put a fake one here.
  clock::TimeSource* time = &clock::real_time();
  // One block of the widest effect node, kept while a node fades in or out: its input, to
  // crossfade with. Allocated only when the graph has an inserted or a departing node.
  std::vector<float> fade_scratch;

  // RT (output worker): no allocation, lock, logging or wait, beyond the sources' "source online"
  // and "resampler chunk failed" records.
  // Runs one block: every source and receiver, then every effect node and wire sink in order,
  // then fills `out` (1024 x output channels, interleaved) from the terminal edges.
  void process_block(std::span<float> out) noexcept;
};

// RT (output worker, at a swap): gives up the demand hold of every receiver of the graph.
void release_demand_holds(OutputGraph& graph) noexcept;

// RT (output worker, while the graph waits to be swapped in): whether every source ring that is
// fed (its producer still exists) and not paused holds what the first block takes from it. A
// new graph's rings start filling only once it is compiled: swapped in at once, it would begin
// with a gap where its predecessor still had audio.
bool ready_to_start(const OutputGraph& graph) noexcept;

// RT (output worker), when `next` replaces `old`: each source of `next` that reads an input
// `old` read too goes on where the old one stopped (SourceState::take_over). Each effect node of
// `next` that is `kept` takes over the running instances of the node of its id in `old` when
// both have the same instance count and width, so what plays on through the swap keeps its
// state; the document's new values are already in the cells those instances read. An
// `inserted` node that `old` lacks comes in over its first block: the block its instances
// process rises linearly from silence, so that what they hold builds up from rest without a
// step, while the rest of the node's input passes them by to its output. A `departing` node
// that took over instances plays one more block with them, its output crossfaded to its input.
void carry_over(OutputGraph& next, OutputGraph& old) noexcept;
// RT (output worker): drops what every live source (a capture or a cut tap) has queued beyond
// one block. A speaker does it once its device has started taking blocks: what was captured
// while the device was still starting would otherwise stay in the route as a standing delay for
// as long as the speaker runs (trimming only bounds a backlog beyond four blocks). Audio-file
// sources keep their queue.
void drop_live_backlog(OutputGraph& graph) noexcept;
// RT (output worker), before each later block of a speaker: SourceState::keep_backlog_short on
// every live source, so that a backlog left by a glitch (a capture that came late, a device that
// stalled) does not stay in the route either.
void keep_live_backlog_short(OutputGraph& graph) noexcept;

// How many blocks every live source must hold before a worker that no device paces catches up;
// a stalled capture's one-second ring passes it long before it overflows.
inline constexpr std::size_t CATCH_UP_BLOCKS = 8;

// Whether the graph has at least one live source (a capture or a cut tap) and every live source
// ring holds CATCH_UP_BLOCKS blocks or more: a worker that is not paced by a device may process
// another block at once. Audio-file sources never count: their reader keeps about 120 ms queued
// whatever the pace (more than 8 blocks at high rates or with large decoder frames), so counting
// them would run a recording of a file ahead of real time.
bool sources_backlogged(const OutputGraph& graph) noexcept;

// RT (recorder worker): whether the graph reads nothing but audio files and one of them, still
// read, not paused and not at the end of its file, holds less than the next block takes. A
// file's reader is an ordinary thread: on a loaded machine it can come late by more than its
// lead, and a recording that took the gap as silence would lose that much of the file. Such a
// recorder waits instead; anything live in the graph keeps it on its clock.
bool file_sources_late(const OutputGraph& graph) noexcept;

// RT (recorder worker): whether the graph reads audio files and nothing else (no capture, cut tap
// or network receiver): what it records is bound to no device's or peer's time.
bool reads_only_files(const OutputGraph& graph) noexcept;

// RT (recorder worker): the samples the graph's audio-file sources hold, queued and staged. While
// a recorder waits for them it takes nothing, so a sum that grows is a reader still delivering.
std::size_t file_sources_held(const OutputGraph& graph) noexcept;

// RT (recorder worker): whether one of the graph's network receivers has a playing channel short of
// its next block (stream_recv::ChannelReceiver::short_of_audio): its sender's audio is late, on a
// loaded machine most often because a thread on the road (the sender's, the receiving end's)
// came late. A recording waits for it rather than recording the gap as silence.
bool receivers_short(const OutputGraph& graph) noexcept;

// RT: the frames of silence the graph's sources have put in place of audio that did not arrive
// (SourceStats::padded_samples), summed over its sources, and those its plugin nodes put out in
// place of a plugin given up inside its process call.
std::uint64_t padded_frames(const OutputGraph& graph) noexcept;

}  // namespace tavrin::audio::pipeline::dag
