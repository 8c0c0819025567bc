#pragma once

// Everything that runs for one pipeline: its inputs, its outputs and their workers, the monitor
// worker, the live effect cells and meter handles, the meter and xrun threads. Lives on the
// "audio" control thread only, so nothing here is locked; the threads it starts share nothing
// with it but atomic cells, lock-free rings and reference-counted handles.
//
// Made empty, filled and changed by reconcile, emptied by teardown; destroying it tears it down
// first, so every way of discarding a pipeline stops its threads in the same order.

#include "audio/effects/effect_control.h"
#include "audio/effects/effect_registry.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/waveform.h"
#include "audio/graph/valid_graph.h"
#include "audio/pipeline/dag/compiled_output.h"
#include "audio/pipeline/dag/output_meta.h"
#include "audio/pipeline/dag/reachability.h"
#include "audio/pipeline/dag/source_meta.h"
#include "audio/pipeline/file_reader/reader_clock.h"
#include "audio/pipeline/input_state.h"
#include "audio/pipeline/output_state.h"
#include "audio/pipeline/sig/output_sig.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "json/fwd.h"
#include "lib/owned_thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::audio::graph {
struct GraphSpec;
}  // namespace tavrin::audio::graph

namespace tavrin::audio::pipeline {

using Result = std::expected<void, error::AppError>;

// Tables keyed by node id, each with its own random hash seed.
template <typename V>
using NodeMap = effects::NodeMap<V>;

// A consumer slot of an input's bridge that an output's previous graph still reads: released
// once the graph swapped in after it runs, so that the old graph never reads a ring that is no
// longer fed.
struct PendingRelease {
  std::string input;
  std::size_t slot = 0;
  std::string output;  // whose graph reads it; empty when that is not known
  // Set once that graph's successor is sent; done when the worker no longer reads that graph.
  std::optional<worker::HandOver> handed_over;
};

class ActivePipeline {
 public:
  // An empty pipeline: no graph, nothing running, a new empty effect registry.
  ActivePipeline() = default;
  ActivePipeline(const ActivePipeline&) = delete;
  ActivePipeline& operator=(const ActivePipeline&) = delete;
  ~ActivePipeline() { teardown(); }

  // Brings the pipeline to `next`, keeping, swapping or rebuilding each output.
  Result reconcile(graph::ValidGraph next, const commands::SharedAppHandle& app);
  // Validates `spec` (recordings already written by running recorders are exempt from the
  // file-exists check), then reconciles to it.
  Result reconcile_spec(const graph::GraphSpec& spec, const commands::SharedAppHandle& app);
  // Starts and hot-swaps what `next` needs beyond what runs: new inputs, the graphs of changed
  // outputs and the monitor, their workers, the meter and xrun threads. Stops nothing; the
  // reconcile has stopped what the graph no longer needs. The outputs in `recompile` get new
  // graphs even when their signatures did not change (the reconcile has detached their inputs).
  Result apply_full(const graph::ValidGraph& next, const commands::SharedAppHandle& app,
                    const dag::IdSet& recompile = {});

  // Stops and clears everything but the graph, in a fixed order: xrun thread, outputs, meter
  // thread, descriptions and effect state, then the inputs and their meters.
  void teardown() noexcept;
  // The output part of teardown.
  void tear_down_outputs() noexcept;

  // Takes over a started input, in place of one of the same id.
  void adopt_input(std::string id, InputState input);
  // Takes over a started output, in place of one of the same id (stopped first).
  void adopt_output(std::string id, SpeakerState speaker);
  void adopt_output(std::string id, RecorderState recorder);
  void adopt_output(std::string id, WireSenderState sender);
  void adopt_monitor(MonitorState monitor);
  // Takes over the thread that reports the meters, and the one that reports the health
  // counters, each in place of the running one (none: none runs).
  void adopt_meter_thread(std::optional<lib::OwnedThread> thread);
  void adopt_xrun_thread(std::optional<lib::OwnedThread> thread);
  // Takes in a compiled graph's live cells, meters and source and output descriptions.
  void take_compiled(dag::CompiledOutput& compiled);
  // Queues a slot of an input's bridge, still read by the graph of `output_id` about to be
  // swapped out, to be freed once the worker has swapped in that graph's successor (at once
  // after the next apply when no output is named).
  void queue_release(std::string input_id, std::size_t slot, std::string output_id = {});

  // Writes a node's new settings into its live cells.
  void update_effect(std::string_view node_id, const json::Value& data);

  // Control thread, between commands: releases the input consumers of swapped-out graphs whose
  // workers have taken their successors. True while some are still waiting for that.
  bool settle_handovers();
  // Asks an audio-file input's reader to go to `frame` (negative: the start) and makes its graph
  // sources drop what they hold. Any other node id changes nothing.
  void seek_audio_file(std::string_view node_id, std::int64_t frame);
  void set_audio_file_loop(std::string_view node_id, bool enabled);
  // Pauses or resumes an audio-file input. Only audio files have a pause flag: any other node id
  // changes nothing.
  void set_audio_file_paused(std::string_view node_id, bool paused);
  // Sets a running input's gain, one `usable_volume` gave. An id that runs no input changes
  // nothing.
  void set_input_volume(std::string_view node_id, float gain);

  // The largest, over the speakers, of the playback target plus graph latency plus the fullest
  // feeding source ring, in milliseconds; 0 without speakers. A momentary figure.
  std::uint32_t output_latency_ms() const;
  // The signature the running output `id` was built from; none when it runs nowhere, for a
  // speaker whose failed flag is set and for a recorder whose thread has ended (the next
  // reconcile rebuilds them).
  const sig::OutputSig* current_output_sig(std::string_view id) const;
  // For tests: the clock of the audio-file readers started from now on (the system clock when
  // null), through which a test can hold a reader back as a loaded machine would.
  void set_reader_clock(std::shared_ptr<file_reader::ReaderClock> clock) { reader_clock_ = std::move(clock); }

  // The graph last applied successfully; none when new and after a failed apply.
  const std::optional<graph::ValidGraph>& graph() const { return graph_; }

  // A read-only look at what runs, for tests and diagnostics; valid while the pipeline is not
  // changed.
  struct Inspection {
    const NodeMap<InputState>& inputs;
    const NodeMap<SpeakerState>& speakers;
    const NodeMap<RecorderState>& recorders;
    const NodeMap<WireSenderState>& wire_senders;
    const std::optional<MonitorState>& monitor;
    const effects::EffectRegistry& effect_registry;
    const NodeMap<effects::EffectControl>& effect_controls;
    const NodeMap<effects::BypassFlag>& bypass_flags;
    const NodeMap<effects::level_meter::MeterHandle>& meters;
    const NodeMap<effects::lufs_meter::LufsHandle>& lufs_meters;
    const NodeMap<effects::GrHandle>& gr_meters;
    const NodeMap<effects::waveform::WaveformHandle>& waveforms;
    const std::optional<lib::OwnedThread>& meter_thread;
    const std::vector<dag::SourceMeta>& source_metas;
    const std::vector<dag::OutputMeta>& output_metas;
    const std::optional<lib::OwnedThread>& xrun_thread;
    const std::vector<PendingRelease>& pending_releases;
  };
  Inspection inspect() const {
    return {inputs_,          speakers_,     recorders_,    wire_senders_, monitor_,         effect_registry_,
            effect_controls_, bypass_flags_, meters_,       lufs_meters_,  gr_meters_,       waveforms_,
            meter_thread_,    source_metas_, output_metas_, xrun_thread_,  pending_releases_};
  }

 private:
  struct ApplyWork;  // what one apply works out, step by step

  // The signature stored for a running output (or the monitor); none when it does not run.
  sig::OutputSig* stored_output_sig(std::string_view id);
  // Whether the output's worker (or stream) still runs and can take values live.
  bool runs_on(std::string_view id) const;

  // The steps of apply_full, in their order.
  Result resolve_inputs(ApplyWork& w) const;
  void gather_input_controls(ApplyWork& w) const;
  void plan_changed_outputs(ApplyWork& w) const;
  void drop_unbuildable_recordings(ApplyWork& w, const commands::SharedAppHandle& app) const;
  Result compile_outputs(ApplyWork& w);
  Result wire_feeds(ApplyWork& w);
  Result start_inputs(ApplyWork& w, const commands::SharedAppHandle& app);
  void note_capture_stats(ApplyWork& w);
  Result swap_in_outputs(ApplyWork& w, const commands::SharedAppHandle& app);
  void release_handed_over(std::vector<PendingRelease>& releases);
  std::vector<std::shared_ptr<const output::DeviceEnd>> recorded_captures(const graph::ValidGraph& next,
                                                                          std::string_view output_id) const;
  Result start_outputs(ApplyWork& w, const commands::SharedAppHandle& app);
  void store_input_volumes(const graph::ValidGraph& next);
  void prune_to(const graph::ValidGraph& graph);
  Result restart_meter_threads(const commands::SharedAppHandle& app);

  bool reads_device_capture(const graph::ValidGraph& next, std::string_view output_id) const;

  // Of the reconcile.
  std::vector<std::string> running_output_ids() const;
  bool is_structurally_current(const graph::ValidGraph& next) const;
  void drain_bridges();

  std::optional<graph::ValidGraph> graph_;
  NodeMap<InputState> inputs_;
  NodeMap<SpeakerState> speakers_;
  NodeMap<RecorderState> recorders_;
  NodeMap<WireSenderState> wire_senders_;  // network senders and WebRTC outputs
  std::optional<MonitorState> monitor_;    // the "__monitor__" worker: meters that reach no output
  effects::EffectRegistry effect_registry_;
  NodeMap<effects::EffectControl> effect_controls_;
  NodeMap<effects::BypassFlag> bypass_flags_;
  NodeMap<effects::level_meter::MeterHandle> meters_;  // inputs, level-meter nodes and speakers
  NodeMap<effects::lufs_meter::LufsHandle> lufs_meters_;
  NodeMap<effects::GrHandle> gr_meters_;
  NodeMap<effects::waveform::WaveformHandle> waveforms_;  // waveform and spectrum taps
  std::optional<lib::OwnedThread> meter_thread_;
  std::vector<dag::SourceMeta> source_metas_;  // one per source of every running graph
  std::vector<dag::OutputMeta> output_metas_;  // one per running output graph
  std::optional<lib::OwnedThread> xrun_thread_;
  // Consumers an output's previous graph still reads, removed from the input's bridge once the
  // new graph runs.
  std::vector<PendingRelease> pending_releases_;
  // Set by the first of the pipeline's streams that loses the server; its recordings of device
  // captures end then.
  std::shared_ptr<std::atomic<bool>> server_lost_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<file_reader::ReaderClock> reader_clock_;
};

// Whether the graph needs the "__monitor__" pseudo-output: it has no outputs, or a meter that
// reaches none of them.
bool monitor_wanted(const graph::ValidGraph& graph);

}  // namespace tavrin::audio::pipeline
