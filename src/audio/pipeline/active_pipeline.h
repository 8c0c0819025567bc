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
#include "audio/graph/graph_spec.h"
#include "audio/graph/valid_graph.h"
#include "audio/pipeline/dag/output_meta.h"
#include "audio/pipeline/dag/reachability.h"
#include "audio/pipeline/dag/source_meta.h"
#include "audio/pipeline/input_state.h"
#include "audio/pipeline/output_state.h"
#include "audio/pipeline/sig/output_sig.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"
#include "json/value.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::audio::pipeline {

using Result = std::expected<void, error::AppError>;

// Tables keyed by node id, each with its own random hash seed.
template <typename V>
using NodeMap = effects::NodeMap<V>;

class ActivePipeline {
 public:
  // An empty pipeline: no graph, nothing running, a new empty effect registry.
  ActivePipeline() = default;
  ActivePipeline(const ActivePipeline&) = delete;
  ActivePipeline& operator=(const ActivePipeline&) = delete;
  ~ActivePipeline() { teardown(); }

  // The graph last applied successfully; none when new and after a failed apply.
  std::optional<graph::ValidGraph> graph;
  NodeMap<InputState> inputs;
  NodeMap<SpeakerState> speakers;
  NodeMap<RecorderState> recorders;
  NodeMap<WireSenderState> wire_senders;  // network senders and WebRTC outputs
  std::optional<MonitorState> monitor;    // the "__monitor__" worker: meters that reach no output
  effects::EffectRegistry effect_registry;
  NodeMap<effects::EffectControl> effect_controls;
  NodeMap<effects::BypassFlag> bypass_flags;
  NodeMap<effects::level_meter::MeterHandle> meters;  // inputs, level-meter nodes and speakers
  NodeMap<effects::lufs_meter::LufsHandle> lufs_meters;
  NodeMap<effects::GrHandle> gr_meters;
  NodeMap<effects::waveform::WaveformHandle> waveforms;  // waveform and spectrum taps
  std::optional<lib::OwnedThread> meter_thread;
  std::vector<dag::SourceMeta> source_metas;  // one per source of every running graph
  std::vector<dag::OutputMeta> output_metas;  // one per running output graph
  std::optional<lib::OwnedThread> xrun_thread;
  // (input id, bridge slot): consumers an output's previous graph still reads, removed from the
  // input's bridge once the new graph runs.
  std::vector<std::pair<std::string, std::size_t>> pending_releases;

  // Stops and clears everything but `graph`, in a fixed order: xrun thread, outputs, meter
  // thread, descriptions and effect state, then the inputs and their meters.
  void teardown() noexcept;
  // The output part of teardown.
  void tear_down_outputs() noexcept;

  // Asks an audio-file input's reader to go to `frame` (negative: the start) and makes its graph
  // sources drop what they hold. Any other node id changes nothing.
  void seek_audio_file(std::string_view node_id, std::int64_t frame);
  void set_audio_file_loop(std::string_view node_id, bool enabled);
  // The largest, over the speakers, of the playback target plus graph latency plus the fullest
  // feeding source ring, in milliseconds; 0 without speakers. A momentary figure.
  std::uint32_t output_latency_ms() const;

  // The signature the running output `id` was built from; none when it runs nowhere, for a
  // speaker whose failed flag is set and for a recorder whose thread has ended (the next
  // reconcile rebuilds them).
  const sig::OutputSig* current_output_sig(std::string_view id) const;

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
  // Writes a node's new settings into its live cells.
  void update_effect(std::string_view node_id, const json::Value& data);
};

// Whether the graph needs the "__monitor__" pseudo-output: it has no outputs, or it has a meter.
bool monitor_wanted(const graph::ValidGraph& graph);

}  // namespace tavrin::audio::pipeline
