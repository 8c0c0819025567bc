#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "audio/pipeline/active_pipeline.h"
#include "audio/pipeline/dag/build_output_graph.h"
#include "audio/pipeline/dag/cut_plan.h"
#include "audio/pipeline/dag/reachability.h"
#include "audio/pipeline/devices/input_stream.h"
#include "audio/pipeline/devices/speaker_stream.h"
#include "audio/pipeline/file_reader/event_emitter.h"
#include "audio/pipeline/input/audio_file_handle.h"
#include "audio/pipeline/input/resolved_input.h"
#include "audio/pipeline/meter/meter_thread.h"
#include "audio/pipeline/meter/xrun_thread.h"
#include "audio/pipeline/output/recorder_worker.h"
#include "audio/pipeline/output/resolved_output.h"
#include "audio/pipeline/output/ticker_worker.h"
#include "logs/log.h"
#include "logs/targets.h"

namespace tavrin::audio::pipeline {

namespace {

using graph::InputSpec;
using graph::OutputSpec;

// The records of applying a graph belong to the pipeline module as a whole.
constexpr std::string_view PIPELINE_TARGET = logs::targets::AUDIO_PIPELINE;

// Settle time that lets swapped-out graphs stop reading the consumers about to be released.
constexpr std::chrono::milliseconds RELEASE_SETTLE{25};

bool is_capture_or_file(const InputSpec& spec) {
  return std::holds_alternative<InputSpec::Microphone>(spec.variant) ||
         std::holds_alternative<InputSpec::SystemAudio>(spec.variant) ||
         std::holds_alternative<InputSpec::AppAudio>(spec.variant) ||
         std::holds_alternative<InputSpec::AudioFile>(spec.variant);
}

// How long an edit waits for a running worker to take one of the two graphs already waiting for
// it before the edit fails.
constexpr std::chrono::milliseconds SWAP_PATIENCE{1000};

// Starting or hot-swapping every output compiled in this call, then the monitor.
Result start_outputs(ActivePipeline& p, const graph::ValidGraph& graph, NodeMap<output::ResolvedOutput>& resolved,
                     NodeMap<dag::OutputGraph>& built, const NodeMap<std::size_t>& meta_index,
                     std::optional<dag::OutputGraph>& monitor_graph, const commands::SharedAppHandle& app) {
  for (const auto& out : graph.outputs) {
    auto built_node = built.extract(out.id);
    if (!built_node) continue;
    auto resolved_node = resolved.extract(out.id);
    if (!resolved_node) {
      return std::unexpected(error::AppError::validation(fmt::format("output runtime missing for {}", out.id)));
    }
    dag::OutputGraph g = std::move(built_node.mapped());
    sig::OutputSig next_sig = sig::compute_output_sig(graph, out.id);
    const auto& how = resolved_node.mapped().variant;
    if (const auto* speaker = std::get_if<output::ResolvedOutput::Speaker>(&how)) {
      g.channels = speaker->channels;
      const auto running = p.speakers.find(out.id);
      if (running != p.speakers.end() && running->second.rate == speaker->sample_rate) {
        const auto& failed = running->second.failed;
        auto sent = running->second.ctrl.send_graph_waiting(std::move(g), SWAP_PATIENCE, [&] {
          return failed && failed->load(std::memory_order_acquire);
        });
        if (!sent) return std::unexpected(worker::swap_queue_full());
        running->second.sig = std::move(next_sig);
        if (const auto index = meta_index.find(out.id); index != meta_index.end()) {
          p.output_metas[index->second].channels = speaker->channels;
          p.output_metas[index->second].speaker_io = running->second.speaker_io;
        }
        continue;
      }
      if (running != p.speakers.end()) p.speakers.erase(running);
      effects::level_meter::MeterHandle meter(out.id);
      auto started = output::linux_os::start_speaker_stream(*speaker, std::move(g), meter);
      if (!started) return std::unexpected(std::move(started.error()));
      if (const auto index = meta_index.find(out.id); index != meta_index.end()) {
        p.output_metas[index->second].channels = speaker->channels;
        p.output_metas[index->second].speaker_io = started->io;
      }
      p.speakers.emplace(out.id, SpeakerState(std::move(started->stream), std::move(started->worker),
                                              std::move(next_sig), std::move(started->ctrl),
                                              std::make_shared<std::atomic<bool>>(false), std::move(meter),
                                              std::move(started->io), speaker->sample_rate));
      continue;
    }
    if (const auto* file = std::get_if<output::ResolvedOutput::File>(&how)) {
      g.channels = file->channels;
      if (const auto running = p.recorders.find(out.id); running != p.recorders.end()) {
        // A recorder whose thread has ended would never take the graph.
        if (running->second.rate == file->sample_rate && !running->second.worker.finished()) {
          // It may end while the graph waits (its encoder failed): then it is started anew.
          const auto& thread = running->second.worker;
          auto sent =
              running->second.ctrl.send_graph_waiting(std::move(g), SWAP_PATIENCE, [&] { return thread.finished(); });
          if (sent) {
            running->second.sig = std::move(next_sig);
            continue;
          }
          if (!thread.finished()) return std::unexpected(worker::swap_queue_full());
          g = std::move(sent.error());
        }
        running->second.worker.request_stop();
        p.recorders.erase(running);
      }
      auto started = output::start_recorder_worker(out.id, file->path, file->sample_rate, file->format, file->channels,
                                                   std::move(g), app);
      if (!started) return std::unexpected(std::move(started.error()));
      p.recorders.emplace(out.id,
                          RecorderState{std::move(next_sig), std::move(started->ctrl), file->sample_rate,
                                        std::move(started->thread)});
      continue;
    }
    if (const auto running = p.wire_senders.find(out.id); running != p.wire_senders.end()) {
      if (!running->second.ctrl.send_graph_waiting(std::move(g), SWAP_PATIENCE, [] { return false; })) {
        return std::unexpected(worker::swap_queue_full());
      }
      running->second.sig = std::move(next_sig);
      continue;
    }
    const std::uint32_t rate = g.sample_rate;
    auto started = output::start_wire_sender_worker(std::move(g));
    if (!started) return std::unexpected(std::move(started.error()));
    p.wire_senders.emplace(out.id, WireSenderState{std::move(next_sig), std::move(started->ctrl), rate,
                                                   std::move(started->thread)});
  }
  if (monitor_graph) {
    sig::OutputSig next_sig = sig::compute_output_sig(graph, dag::MONITOR_ID);
    if (p.monitor) {
      if (!p.monitor->ctrl.send_graph_waiting(std::move(*monitor_graph), SWAP_PATIENCE, [] { return false; })) {
        return std::unexpected(worker::swap_queue_full());
      }
      p.monitor->sig = std::move(next_sig);
    } else {
      auto started = output::start_monitor_worker(std::move(*monitor_graph));
      if (!started) return std::unexpected(std::move(started.error()));
      p.monitor.emplace(MonitorState{std::move(next_sig), std::move(started->ctrl),
                                     std::move(started->thread)});
    }
  }
  return {};
}

// The meters, controls and flags of nodes the graph no longer has: dropped, so that the meter
// thread stops reporting them and a node added again later under the same id starts afresh.
void prune_to(ActivePipeline& p, const graph::ValidGraph& graph) {
  effects::NodeSet ids;
  for (const auto& in : graph.inputs) ids.insert(in.id);
  for (const auto& effect : graph.effects) ids.insert(effect.id);
  for (const auto& out : graph.outputs) ids.insert(out.id);
  auto prune = [&](auto& table) {
    std::erase_if(table, [&](const auto& entry) { return !ids.contains(entry.first); });
  };
  prune(p.meters);
  prune(p.lufs_meters);
  prune(p.gr_meters);
  prune(p.waveforms);
  prune(p.effect_controls);
  prune(p.bypass_flags);
  auto& registry = p.effect_registry;
  prune(registry.controls);
  prune(registry.bypass);
  prune(registry.meters);
  prune(registry.lufs);
  prune(registry.gr);
  prune(registry.waveforms);
}

// The new meter and xrun threads start before the old ones stop.
Result restart_meter_threads(ActivePipeline& p, const commands::SharedAppHandle& app) {
  for (const auto& [id, speaker] : p.speakers) p.meters.insert_or_assign(id, speaker.meter);
  meter::MeterHandles handles;
  for (const auto& [id, m] : p.meters) handles.meters.push_back(m);
  for (const auto& [id, m] : p.lufs_meters) handles.lufs_meters.push_back(m);
  for (const auto& [id, m] : p.gr_meters) handles.gr_meters.push_back(m);
  for (const auto& [id, m] : p.waveforms) handles.waveforms.push_back(m);
  std::optional<lib::OwnedThread> meter_thread;
  if (!handles.empty()) {
    auto spawned = meter::spawn_meter_thread(app, std::move(handles));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    meter_thread.emplace(std::move(*spawned));
  }
  p.meter_thread = std::move(meter_thread);
  std::optional<lib::OwnedThread> xrun_thread;
  if (!p.source_metas.empty() || !p.output_metas.empty()) {
    auto spawned = meter::spawn_xrun_thread(p.source_metas, p.output_metas);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    xrun_thread.emplace(std::move(*spawned));
  }
  p.xrun_thread = std::move(xrun_thread);
  return {};
}


// What one apply works out, step by step, before and while it starts anything.
struct ApplyWork {
  ApplyWork(const graph::ValidGraph& next_, const dag::IdSet& recompile_)
      : next(next_), recompile(recompile_), want_monitor(monitor_wanted(next_)) {}

  const graph::ValidGraph& next;
  const dag::IdSet& recompile;  // outputs rebuilt whatever their signatures
  const bool want_monitor;

  // Every capture and file input of `next`: its rate and channel count.
  dag::NodeMap<std::uint32_t> input_rates;
  dag::NodeMap<std::size_t> input_channels;
  // The inputs not running yet, resolved to their devices or files, in graph order.
  NodeMap<input::ResolvedInput> resolved_inputs;
  std::vector<std::string> resolved_order;
  dag::InputControls new_controls;    // of the inputs not running yet
  dag::InputControls input_controls;  // of every input, running ones included

  dag::CutPlan plan;
  std::unordered_set<std::string> changed_outputs;
  bool monitor_rebuild = false;  // the monitor takes part in a cut that is rebuilt
  NodeMap<output::ResolvedOutput> resolved_outputs;

  // (output id, input id, ring writer): what each compiled graph reads of the inputs.
  std::vector<std::tuple<std::string, std::string, streams::SampleProducer>> input_feeds;
  NodeMap<dag::OutputGraph> built_graphs;
  NodeMap<std::size_t> meta_index;  // output id -> its entry in the pipeline's output_metas
  std::optional<dag::OutputGraph> monitor_graph;

  // The feeds of inputs not running yet, by input: added once the input's state is made.
  NodeMap<std::vector<std::pair<std::string, streams::SampleProducer>>> new_input_feeds;
  struct NewConsumer {
    std::string input;
    std::string output;
    input_bridge::CaptureStats stats;
  };
  std::vector<NewConsumer> new_consumers;
  // (input id, bridge slot) the swapped-out graphs still read.
  std::vector<std::pair<std::string, std::size_t>> releases;

  bool changed(const ActivePipeline& p, std::string_view id) const {
    if (recompile.contains(std::string(id))) return true;
    const sig::OutputSig* current = p.current_output_sig(id);
    return current == nullptr || *current != sig::compute_output_sig(next, id);
  }
};

// The rate and channels of every capture and file input: a running input keeps its own, a new
// one is resolved (and not started yet).
Result resolve_inputs(const ActivePipeline& p, ApplyWork& w) {
  for (const auto& in : w.next.inputs) {
    if (!is_capture_or_file(in.spec)) continue;
    if (const auto running = p.inputs.find(in.id); running != p.inputs.end()) {
      w.input_rates[in.id] = running->second.rate;
      w.input_channels[in.id] = running->second.channels;
      continue;
    }
    auto resolved = input::resolve_input(in.spec);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    w.input_rates[in.id] = resolved->sample_rate;
    const auto* file = std::get_if<input::ResolvedInput::AudioFile>(&resolved->kind);
    w.input_channels[in.id] = file ? std::max<std::uint32_t>(file->channels, 1) : 2;
    w.resolved_order.push_back(in.id);
    w.resolved_inputs.emplace(in.id, std::move(*resolved));
  }
  return {};
}

void warn_of_shared_microphones(const graph::ValidGraph& next) {
  for (const auto& out : next.outputs) {
    const auto* speaker = std::get_if<OutputSpec::Speaker>(&out.spec.variant);
    if (speaker == nullptr) continue;
    const bool shared = std::ranges::any_of(next.inputs, [&](const graph::ValidInput& in) {
      const auto* mic = std::get_if<InputSpec::Microphone>(&in.spec.variant);
      return mic != nullptr && mic->device_id == speaker->device_id;
    });
    if (shared) {
      TLOG_AT(logs::Level::Warn, PIPELINE_TARGET,
              "speaker device is also used as microphone -- the OS may force a reduced Bluetooth (HFP) profile",
              logs::field("device", speaker->device_id));
    }
  }
}

// Fresh volume, meter, pause and reset cells for the inputs not running yet; the graphs read
// those and the running inputs' own.
void gather_input_controls(const ActivePipeline& p, ApplyWork& w) {
  for (const auto& in : w.next.inputs) {
    if (p.inputs.contains(in.id)) continue;
    w.new_controls.volumes[in.id] = std::make_shared<streams::AtomicF32>(usable_volume(in.volume).value_or(1.0f));
    w.new_controls.meters.insert_or_assign(in.id, effects::level_meter::MeterHandle(in.id));
    if (std::holds_alternative<InputSpec::AudioFile>(in.spec.variant)) {
      w.new_controls.paused[in.id] = std::make_shared<std::atomic<bool>>(!in.auto_start);
      w.new_controls.resets[in.id] = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
  }
  for (const auto& [id, state] : p.inputs) {
    w.input_controls.volumes[id] = state.volume;
    if (state.paused) w.input_controls.paused[id] = state.paused;
    if (state.reset) w.input_controls.resets[id] = state.reset;
    if (const auto meter = p.meters.find(id); meter != p.meters.end())
      w.input_controls.meters.insert_or_assign(id, meter->second);
  }
  for (const auto& [id, cell] : w.new_controls.volumes) w.input_controls.volumes[id] = cell;
  for (const auto& [id, flag] : w.new_controls.paused) w.input_controls.paused[id] = flag;
  for (const auto& [id, counter] : w.new_controls.resets) w.input_controls.resets[id] = counter;
  for (const auto& [id, meter] : w.new_controls.meters) w.input_controls.meters.insert_or_assign(id, meter);
}

// The outputs whose graphs change: their signatures differ or they must be rebuilt, and with any
// of them every output of the cuts they take part in. Each is resolved to its device or file.
void plan_changed_outputs(const ActivePipeline& p, ApplyWork& w) {
  const std::optional<std::string_view> monitor_id =
      w.want_monitor ? std::optional<std::string_view>(dag::MONITOR_ID) : std::nullopt;
  w.plan = dag::plan_cuts(w.next, monitor_id);
  const dag::IdSet participants = w.plan.participants();
  for (const auto& out : w.next.outputs) {
    if (w.changed(p, out.id)) w.changed_outputs.insert(out.id);
  }
  const bool triggered = std::ranges::any_of(participants, [&](const std::string& id) {
    return id == dag::MONITOR_ID ? w.changed(p, id) : w.changed_outputs.contains(id);
  });
  if (triggered) {
    for (const auto& id : participants) {
      if (id != dag::MONITOR_ID) w.changed_outputs.insert(id);
    }
    w.monitor_rebuild = participants.contains(std::string(dag::MONITOR_ID));
  }

  for (const auto& out : w.next.outputs) {
    if (!w.changed_outputs.contains(out.id)) continue;
    std::optional<std::uint32_t> rate;
    if (const auto* rec = std::get_if<OutputSpec::FileRecording>(&out.spec.variant)) {
      const auto running = p.recorders.find(out.id);
      if (running != p.recorders.end() && running->second.sig.output == out.spec) {
        // A running recording keeps its rate whatever now feeds it: restarting it on the same
        // path would truncate what it wrote. Its sources resample instead.
        rate = running->second.rate;
      } else if (std::holds_alternative<graph::RecordingFormat::Opus>(rec->format.variant) ||
                 std::holds_alternative<graph::RecordingFormat::Mp3>(rec->format.variant)) {
        rate = output::DEFAULT_OUTPUT_RATE;
      } else {
        const dag::IdSet reach = dag::reachable_backward(w.next, out.id);
        for (const auto& in : w.next.inputs) {
          if (!reach.contains(in.id)) continue;
          if (const auto r = w.input_rates.find(in.id); r != w.input_rates.end())
            rate = std::max(rate.value_or(0), r->second);
        }
      }
    }
    w.resolved_outputs.insert_or_assign(out.id, output::resolve_output(out, rate));
  }
}

// Takes in a compiled graph's live cells and descriptions.
void take_compiled(ActivePipeline& p, dag::CompiledOutput& compiled) {
  for (auto& [id, control] : compiled.effect_controls) p.effect_controls.insert_or_assign(id, std::move(control));
  for (auto& [id, flag] : compiled.bypass_flags) p.bypass_flags.try_emplace(id, std::move(flag));
  for (auto& meter : compiled.meters) p.meters.insert_or_assign(meter.node_id(), std::move(meter));
  for (auto& meter : compiled.lufs_meters) p.lufs_meters.insert_or_assign(meter.node_id(), std::move(meter));
  for (auto& meter : compiled.gr_meters) p.gr_meters.insert_or_assign(meter.node_id, std::move(meter));
  for (auto& tap : compiled.waveforms) p.waveforms.insert_or_assign(tap.node_id(), std::move(tap));
  for (auto& source : compiled.sources) p.source_metas.push_back(std::move(source));
  p.output_metas.push_back(std::move(compiled.meta));
}

// One graph per changed output, in graph order, each handing its cut taps to the outputs that
// read them; then the monitor's.
Result compile_outputs(ActivePipeline& p, ApplyWork& w) {
  p.effect_registry.failed_plugins.clear();
  // A rebuilt output's plugin nodes register their new instances (the old ones are retired by
  // the host), so status, parameters, state and editor keep answering for them.
  p.effect_registry.registered_plugins.clear();
  NodeMap<NodeMap<dag::CutTap>> tap_consumers;
  for (const auto& out : w.next.outputs) {
    const auto resolved = w.resolved_outputs.find(out.id);
    if (resolved == w.resolved_outputs.end()) continue;
    const bool is_file = std::holds_alternative<OutputSpec::FileRecording>(out.spec.variant);
    std::uint32_t rate = output::DEFAULT_OUTPUT_RATE;
    if (const auto* speaker = std::get_if<output::ResolvedOutput::Speaker>(&resolved->second.variant)) {
      rate = speaker->sample_rate;
    } else if (const auto* file = std::get_if<output::ResolvedOutput::File>(&resolved->second.variant)) {
      rate = file->sample_rate;
    }
    NodeMap<dag::CutTap> taps;
    if (auto node = tap_consumers.extract(out.id)) taps = std::move(node.mapped());
    dag::Feeds feeds;
    auto compiled = dag::build_output_graph(out.id, rate, !is_file, w.next, w.input_rates, w.input_channels, feeds,
                                            p.effect_registry, w.input_controls, std::move(taps));
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    for (const auto& [node_id, consumers] : w.plan.cuts) {
      if (consumers.empty()) continue;
      const auto owner = w.plan.owners.find(node_id);
      if (owner == w.plan.owners.end() || owner->second != out.id) continue;
      const auto point = compiled->cut_points.find(node_id);
      if (point == compiled->cut_points.end()) continue;
      for (const auto& consumer : consumers) {
        auto [producer, ring] = streams::sample_ring(point->second.channels * dag::RING_SECONDS_SAMPLES);
        auto& node = compiled->graph.nodes[point->second.node_index];
        if (auto* effect = std::get_if<dag::DagNode::Effect>(&node.kind)) effect->taps.push_back(std::move(producer));
        tap_consumers[consumer].insert_or_assign(node_id, dag::CutTap{std::move(ring), rate, point->second.channels});
      }
    }
    for (auto& [input_id, producer] : feeds) w.input_feeds.emplace_back(out.id, std::move(input_id), std::move(producer));
    take_compiled(p, *compiled);
    w.meta_index.insert_or_assign(out.id, p.output_metas.size() - 1);
    w.built_graphs.insert_or_assign(out.id, std::move(compiled->graph));
  }

  if (!w.want_monitor || !(w.monitor_rebuild || w.changed(p, dag::MONITOR_ID))) return {};
  std::uint32_t rate = 0;
  for (const auto& [id, r] : w.input_rates) rate = std::max(rate, r);
  if (rate == 0) rate = output::DEFAULT_OUTPUT_RATE;
  NodeMap<dag::CutTap> taps;
  if (auto node = tap_consumers.extract(std::string(dag::MONITOR_ID))) taps = std::move(node.mapped());
  dag::Feeds feeds;
  auto compiled = dag::build_output_graph(std::nullopt, rate, true, w.next, w.input_rates, w.input_channels, feeds,
                                          p.effect_registry, w.input_controls, std::move(taps));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  for (auto& [input_id, producer] : feeds) {
    w.input_feeds.emplace_back(std::string(dag::MONITOR_ID), std::move(input_id), std::move(producer));
  }
  take_compiled(p, *compiled);
  w.monitor_graph.emplace(std::move(compiled->graph));
  return {};
}

// Adds the new graphs' rings to the bridges of the running inputs, freeing slots the swapped-out
// graphs hold when a bridge is full; the rings of inputs not running yet wait for start_inputs.
Result wire_feeds(ActivePipeline& p, ApplyWork& w) {
  w.releases = std::exchange(p.pending_releases, {});
  for (auto& [output_id, input_id, producer] : w.input_feeds) {
    const auto running = p.inputs.find(input_id);
    if (running == p.inputs.end()) {
      if (!w.resolved_inputs.contains(input_id))
        return std::unexpected(error::AppError::validation(fmt::format("input runtime missing for {}", input_id)));
      w.new_input_feeds[input_id].emplace_back(output_id, std::move(producer));
      continue;
    }
    InputState& state = running->second;
    const auto spec = std::ranges::find(w.next.inputs, input_id, &graph::ValidInput::id);
    const bool file = spec != w.next.inputs.end() && std::holds_alternative<InputSpec::AudioFile>(spec->spec.variant);
    // An output the file did not feed before starts in step with those it feeds already. One it
    // fed before plays its old ring until the swap: silence in front of its new ring would be a
    // gap.
    const sig::OutputSig* before = p.current_output_sig(output_id);
    const bool fed_before = before != nullptr && std::ranges::any_of(before->inputs, [&](const auto& in) {
      return in.first == input_id;
    });
    const auto join = file && !fed_before ? input_bridge::Join::InStep : input_bridge::Join::Empty;
    bool any_free = false;
    for (std::size_t slot = 0; slot < input_bridge::SLOT_COUNT; ++slot)
      any_free = any_free || !state.bridge.in_use(slot);
    if (!any_free) {
      std::erase_if(w.releases, [&](const auto& entry) {
        if (entry.first != input_id) return false;
        (void)state.bridge.remove(entry.second);
        return true;
      });
    }
    auto added = state.bridge.add(std::move(producer), join);
    if (!added) return std::unexpected(std::move(added.error()));
    w.new_consumers.push_back({input_id, output_id, added->second});
    state.routes[output_id].push_back(added->first);
  }
  return {};
}

// Starts every input resolved in this apply, once its first rings are in its bridge. A capture
// that feeds nothing runs for its meter; a file that feeds nothing is not read.
Result start_inputs(ActivePipeline& p, ApplyWork& w, const commands::SharedAppHandle& app) {
  for (const auto& input_id : w.resolved_order) {
    const input::ResolvedInput& res = w.resolved_inputs.at(input_id);
    auto feeds_node = w.new_input_feeds.extract(input_id);
    const auto* file = std::get_if<input::ResolvedInput::AudioFile>(&res.kind);
    if (file != nullptr && !feeds_node) continue;
    auto [tx, rx] = input_bridge::broadcast_channel();
    InputState state{input::InputHandle{},
                     std::move(tx),
                     {},
                     nullptr,
                     nullptr,
                     nullptr,
                     res.sample_rate,
                     file ? std::max<std::uint32_t>(file->channels, 1) : 2};
    effects::level_meter::MeterHandle meter(input_id);
    if (auto node = w.new_controls.meters.extract(input_id)) meter = std::move(node.mapped());
    p.meters.insert_or_assign(input_id, meter);
    if (auto node = w.new_controls.volumes.extract(input_id)) state.volume = std::move(node.mapped());
    if (!state.volume) state.volume = std::make_shared<streams::AtomicF32>(1.0f);
    if (auto node = w.new_controls.paused.extract(input_id)) state.paused = std::move(node.mapped());
    if (auto node = w.new_controls.resets.extract(input_id)) state.reset = std::move(node.mapped());
    if (feeds_node) {
      for (auto& [output_id, producer] : feeds_node.mapped()) {
        auto added = state.bridge.add(std::move(producer));
        if (!added) return std::unexpected(std::move(added.error()));
        w.new_consumers.push_back({input_id, output_id, added->second});
        state.routes[output_id].push_back(added->first);
      }
    }
    auto handle =
        input::linux_os::start_input_stream(input_id, res, std::move(rx), state.paused, std::move(meter), app);
    if (!handle) return std::unexpected(std::move(handle.error()));
    state.handle = std::move(*handle);
    p.inputs.insert_or_assign(input_id, std::move(state));
  }
  return {};
}

// Hands each new consumer ring's statistics to the source description that reads it.
void note_capture_stats(ActivePipeline& p, ApplyWork& w) {
  for (auto& consumer : w.new_consumers) {
    const std::string_view label = consumer.output == dag::MONITOR_ID ? dag::MONITOR_LABEL : consumer.output;
    const auto meta = std::ranges::find_if(p.source_metas, [&](const dag::SourceMeta& m) {
      return m.output == label && m.input && *m.input == consumer.input;
    });
    if (meta != p.source_metas.end()) meta->capture_stats = std::move(consumer.stats);
  }
}

// Swaps or starts the changed outputs, then releases the consumers the swapped-out graphs read.
Result swap_in_outputs(ActivePipeline& p, ApplyWork& w, const commands::SharedAppHandle& app) {
  p.pending_releases = std::move(w.releases);
  if (!p.pending_releases.empty()) std::this_thread::sleep_for(RELEASE_SETTLE);
  if (auto started = start_outputs(p, w.next, w.resolved_outputs, w.built_graphs, w.meta_index, w.monitor_graph, app);
      !started) {
    return started;
  }
  for (const auto& [input_id, slot] : std::exchange(p.pending_releases, {})) {
    const auto running = p.inputs.find(input_id);
    if (running == p.inputs.end()) continue;
    (void)running->second.bridge.remove(slot);
  }
  return {};
}

// The volumes `next` gives its inputs, running ones included.
void store_input_volumes(ActivePipeline& p, const graph::ValidGraph& next) {
  for (const auto& in : next.inputs) {
    const auto running = p.inputs.find(in.id);
    const auto volume = usable_volume(in.volume);
    if (running != p.inputs.end() && volume) running->second.volume->store(*volume);
  }
}

}  // namespace

bool monitor_wanted(const graph::ValidGraph& graph) {
  return graph.outputs.empty() ||
         std::ranges::any_of(graph.effects, [](const graph::ValidEffect& e) { return dag::is_meter(e.spec); });
}

Result ActivePipeline::apply_full(const graph::ValidGraph& next, const commands::SharedAppHandle& app,
                                  const dag::IdSet& recompile) {
  ApplyWork work(next, recompile);
  if (auto resolved = resolve_inputs(*this, work); !resolved) return resolved;
  warn_of_shared_microphones(next);
  gather_input_controls(*this, work);
  plan_changed_outputs(*this, work);
  if (auto compiled = compile_outputs(*this, work); !compiled) return compiled;
  if (auto wired = wire_feeds(*this, work); !wired) return wired;
  if (auto started = start_inputs(*this, work, app); !started) return started;
  note_capture_stats(*this, work);
  if (auto swapped = swap_in_outputs(*this, work, app); !swapped) return swapped;
  store_input_volumes(*this, next);

  TLOG_AT(logs::Level::Info, PIPELINE_TARGET, "pipeline reconciled",
          logs::field("inputs", std::uint64_t{inputs.size()}), logs::field("speakers", std::uint64_t{speakers.size()}),
          logs::field("recorders", std::uint64_t{recorders.size()}),
          logs::field("outputs", std::uint64_t{next.outputs.size()}),
          logs::field("effects", std::uint64_t{next.effects.size()}),
          logs::field("edges", std::uint64_t{next.edges.size()}));
  prune_to(*this, next);
  return restart_meter_threads(*this, app);
}

}  // namespace tavrin::audio::pipeline
