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
        if (auto sent = running->second.ctrl.send_graph(std::move(g)); !sent) return sent;
        running->second.sig = std::move(next_sig);
        if (const auto index = meta_index.find(out.id); index != meta_index.end()) {
          p.output_metas[index->second].channels = speaker->channels;
          p.output_metas[index->second].speaker_io = running->second.speaker_io;
        }
        continue;
      }
      if (running != p.speakers.end()) p.speakers.erase(running);
      effects::level_meter::MeterHandle meter(out.id);
      auto started = output::linux::start_speaker_stream(*speaker, std::move(g), meter);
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
        if (running->second.rate == file->sample_rate && !running->second.worker.ended()) {
          if (auto sent = running->second.ctrl.send_graph(std::move(g)); !sent) return sent;
          running->second.sig = std::move(next_sig);
          continue;
        }
        running->second.worker.request_stop();
        p.recorders.erase(running);
      }
      auto started = output::start_recorder_worker(out.id, file->path, file->sample_rate, file->format, file->channels,
                                                   std::move(g), app);
      if (!started) return std::unexpected(std::move(started.error()));
      p.recorders.emplace(out.id,
                          RecorderState{std::move(next_sig), std::move(started->ctrl), file->sample_rate,
                                        WorkerThread(started->stop, std::move(started->thread), started->ended)});
      continue;
    }
    if (const auto running = p.wire_senders.find(out.id); running != p.wire_senders.end()) {
      if (auto sent = running->second.ctrl.send_graph(std::move(g)); !sent) return sent;
      running->second.sig = std::move(next_sig);
      continue;
    }
    const std::uint32_t rate = g.sample_rate;
    auto started = output::start_wire_sender_worker(std::move(g));
    if (!started) return std::unexpected(std::move(started.error()));
    p.wire_senders.emplace(out.id, WireSenderState{std::move(next_sig), std::move(started->ctrl), rate,
                                                   WorkerThread(started->stop, std::move(started->thread))});
  }
  if (monitor_graph) {
    sig::OutputSig next_sig = sig::compute_output_sig(graph, dag::MONITOR_ID);
    if (p.monitor) {
      if (auto sent = p.monitor->ctrl.send_graph(std::move(*monitor_graph)); !sent) return sent;
      p.monitor->sig = std::move(next_sig);
    } else {
      auto started = output::start_monitor_worker(std::move(*monitor_graph));
      if (!started) return std::unexpected(std::move(started.error()));
      p.monitor.emplace(MonitorState{std::move(next_sig), std::move(started->ctrl),
                                     WorkerThread(started->stop, std::move(started->thread))});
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
  std::optional<meter::XrunTickThread> meter_thread;
  if (!handles.empty()) {
    auto spawned = meter::spawn_meter_thread(app, std::move(handles));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    meter_thread.emplace(std::move(*spawned));
  }
  p.meter_thread = std::move(meter_thread);
  std::optional<meter::XrunTickThread> xrun_thread;
  if (!p.source_metas.empty() || !p.output_metas.empty()) {
    auto spawned = meter::spawn_xrun_thread(p.source_metas, p.output_metas);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    xrun_thread.emplace(std::move(*spawned));
  }
  p.xrun_thread = std::move(xrun_thread);
  return {};
}

}  // namespace

bool monitor_wanted(const graph::ValidGraph& graph) {
  return graph.outputs.empty() ||
         std::ranges::any_of(graph.effects, [](const graph::ValidEffect& e) { return dag::is_meter(e.spec); });
}

Result ActivePipeline::apply_full(const graph::ValidGraph& next, const commands::SharedAppHandle& app,
                                  const dag::IdSet& recompile) {
  // 1.
  const bool want_monitor = monitor_wanted(next);

  // 2. Input resolution.
  dag::NodeMap<std::uint32_t> input_rates;
  dag::NodeMap<std::size_t> input_channels;
  NodeMap<input::ResolvedInput> resolved_inputs;
  std::vector<std::string> resolved_order;
  for (const auto& in : next.inputs) {
    if (!is_capture_or_file(in.spec)) continue;
    if (const auto running = inputs.find(in.id); running != inputs.end()) {
      input_rates[in.id] = running->second.rate;
      input_channels[in.id] = running->second.channels;
      continue;
    }
    auto resolved = input::resolve_input(in.spec);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    input_rates[in.id] = resolved->sample_rate;
    const auto* file = std::get_if<input::ResolvedInput::AudioFile>(&resolved->kind);
    input_channels[in.id] = file ? std::max<std::uint32_t>(file->channels, 1) : 2;
    resolved_order.push_back(in.id);
    resolved_inputs.emplace(in.id, std::move(*resolved));
  }

  // 3. Microphone / speaker warning.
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

  // 4. Controls of the inputs not running yet.
  dag::InputControls new_controls;
  for (const auto& in : next.inputs) {
    if (inputs.contains(in.id)) continue;
    new_controls.volumes[in.id] = std::make_shared<util::AtomicF32>(usable_volume(in.volume).value_or(1.0f));
    new_controls.meters.insert_or_assign(in.id, effects::level_meter::MeterHandle(in.id));
    if (std::holds_alternative<InputSpec::AudioFile>(in.spec.variant)) {
      new_controls.paused[in.id] = std::make_shared<std::atomic<bool>>(!in.auto_start);
      new_controls.resets[in.id] = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
  }

  // 5. Controls of every input, running ones included.
  dag::InputControls input_controls;
  for (const auto& [id, state] : inputs) {
    input_controls.volumes[id] = state.volume;
    if (state.paused) input_controls.paused[id] = state.paused;
    if (state.reset) input_controls.resets[id] = state.reset;
    if (const auto meter = meters.find(id); meter != meters.end())
      input_controls.meters.insert_or_assign(id, meter->second);
  }
  for (const auto& [id, cell] : new_controls.volumes) input_controls.volumes[id] = cell;
  for (const auto& [id, flag] : new_controls.paused) input_controls.paused[id] = flag;
  for (const auto& [id, counter] : new_controls.resets) input_controls.resets[id] = counter;
  for (const auto& [id, meter] : new_controls.meters) input_controls.meters.insert_or_assign(id, meter);

  // 6. Cut plan and the changed outputs.
  const std::optional<std::string_view> monitor_id =
      want_monitor ? std::optional<std::string_view>(dag::MONITOR_ID) : std::nullopt;
  const dag::CutPlan plan = dag::plan_cuts(next, monitor_id);
  const dag::IdSet participants = plan.participants();
  auto changed = [&](std::string_view id) {
    if (recompile.contains(std::string(id))) return true;
    const sig::OutputSig* current = current_output_sig(id);
    return current == nullptr || *current != sig::compute_output_sig(next, id);
  };
  std::unordered_set<std::string> changed_outputs;
  for (const auto& out : next.outputs) {
    if (changed(out.id)) changed_outputs.insert(out.id);
  }
  bool monitor_rebuild = false;
  const bool triggered = std::ranges::any_of(participants, [&](const std::string& id) {
    return id == dag::MONITOR_ID ? changed(id) : changed_outputs.contains(id);
  });
  if (triggered) {
    for (const auto& id : participants) {
      if (id != dag::MONITOR_ID) changed_outputs.insert(id);
    }
    monitor_rebuild = participants.contains(std::string(dag::MONITOR_ID));
  }

  // 7. Resolution of the changed outputs.
  NodeMap<output::ResolvedOutput> resolved_outputs;
  for (const auto& out : next.outputs) {
    if (!changed_outputs.contains(out.id)) continue;
    std::optional<std::uint32_t> rate;
    if (const auto* rec = std::get_if<OutputSpec::FileRecording>(&out.spec.variant)) {
      const auto running = recorders.find(out.id);
      if (running != recorders.end() && running->second.sig.output == out.spec) {
        // A running recording keeps its rate whatever now feeds it: restarting it on the same
        // path would truncate what it wrote. Its sources resample instead.
        rate = running->second.rate;
      } else if (std::holds_alternative<graph::RecordingFormat::Opus>(rec->format.variant) ||
                 std::holds_alternative<graph::RecordingFormat::Mp3>(rec->format.variant)) {
        rate = output::DEFAULT_OUTPUT_RATE;
      } else {
        const dag::IdSet reach = dag::reachable_backward(next, out.id);
        for (const auto& in : next.inputs) {
          if (!reach.contains(in.id)) continue;
          if (const auto r = input_rates.find(in.id); r != input_rates.end())
            rate = std::max(rate.value_or(0), r->second);
        }
      }
    }
    resolved_outputs.insert_or_assign(out.id, output::resolve_output(out, rate));
  }

  // 8.
  effect_registry.failed_plugins.clear();
  // A rebuilt output's plugin nodes register their new instances (the old ones are retired by
  // the host), so status, parameters, state and editor keep answering for them.
  effect_registry.registered_plugins.clear();

  // 9. One graph per changed output, in graph order, with its cut taps.
  std::vector<std::tuple<std::string, std::string, streams::SampleProducer>> input_feeds;
  NodeMap<NodeMap<dag::CutTap>> tap_consumers;
  NodeMap<dag::OutputGraph> built_graphs;
  NodeMap<std::size_t> meta_index;
  auto take_compiled = [&](dag::CompiledOutput& compiled) {
    for (auto& [id, control] : compiled.effect_controls) effect_controls.insert_or_assign(id, std::move(control));
    for (auto& [id, flag] : compiled.bypass_flags) bypass_flags.try_emplace(id, std::move(flag));
    for (auto& meter : compiled.meters) meters.insert_or_assign(meter.node_id(), std::move(meter));
    for (auto& meter : compiled.lufs_meters) lufs_meters.insert_or_assign(meter.node_id(), std::move(meter));
    for (auto& meter : compiled.gr_meters) gr_meters.insert_or_assign(meter.node_id, std::move(meter));
    for (auto& tap : compiled.waveforms) waveforms.insert_or_assign(tap.node_id(), std::move(tap));
    for (auto& source : compiled.sources) source_metas.push_back(std::move(source));
    output_metas.push_back(std::move(compiled.meta));
  };
  for (const auto& out : next.outputs) {
    const auto resolved = resolved_outputs.find(out.id);
    if (resolved == resolved_outputs.end()) continue;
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
    auto compiled = dag::build_output_graph(out.id, rate, !is_file, next, input_rates, input_channels, feeds,
                                            effect_registry, input_controls, std::move(taps));
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    for (const auto& [node_id, consumers] : plan.cuts) {
      if (consumers.empty()) continue;
      const auto owner = plan.owners.find(node_id);
      if (owner == plan.owners.end() || owner->second != out.id) continue;
      const auto point = compiled->cut_points.find(node_id);
      if (point == compiled->cut_points.end()) continue;
      for (const auto& consumer : consumers) {
        auto [producer, ring] = streams::sample_ring(point->second.channels * dag::RING_SECONDS_SAMPLES);
        auto& node = compiled->graph.nodes[point->second.node_index];
        if (auto* effect = std::get_if<dag::DagNode::Effect>(&node.kind)) effect->taps.push_back(std::move(producer));
        tap_consumers[consumer].insert_or_assign(node_id, dag::CutTap{std::move(ring), rate, point->second.channels});
      }
    }
    for (auto& [input_id, producer] : feeds) input_feeds.emplace_back(out.id, std::move(input_id), std::move(producer));
    take_compiled(*compiled);
    meta_index.insert_or_assign(out.id, output_metas.size() - 1);
    built_graphs.insert_or_assign(out.id, std::move(compiled->graph));
  }

  // 10. The monitor graph.
  std::optional<dag::OutputGraph> monitor_graph;
  if (want_monitor) {
    if (monitor_rebuild || changed(dag::MONITOR_ID)) {
      std::uint32_t rate = 0;
      for (const auto& [id, r] : input_rates) rate = std::max(rate, r);
      if (rate == 0) rate = output::DEFAULT_OUTPUT_RATE;
      NodeMap<dag::CutTap> taps;
      if (auto node = tap_consumers.extract(std::string(dag::MONITOR_ID))) taps = std::move(node.mapped());
      dag::Feeds feeds;
      auto compiled = dag::build_output_graph(std::nullopt, rate, true, next, input_rates, input_channels, feeds,
                                              effect_registry, input_controls, std::move(taps));
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      for (auto& [input_id, producer] : feeds) {
        input_feeds.emplace_back(std::string(dag::MONITOR_ID), std::move(input_id), std::move(producer));
      }
      take_compiled(*compiled);
      monitor_graph.emplace(std::move(compiled->graph));
    }
  }

  // 11. Wire the feeds into the inputs' bridges; a new input starts once its first rings are in.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, streams::SampleProducer>>>> by_input;
  for (auto& [output_id, input_id, producer] : input_feeds) {
    auto it = std::ranges::find(by_input, input_id, &decltype(by_input)::value_type::first);
    if (it == by_input.end()) {
      by_input.emplace_back(input_id, std::vector<std::pair<std::string, streams::SampleProducer>>{});
      it = std::prev(by_input.end());
    }
    it->second.emplace_back(output_id, std::move(producer));
  }
  struct NewConsumer {
    std::string input;
    std::string output;
    input_bridge::CaptureStats stats;
  };
  std::vector<NewConsumer> new_consumers;
  auto releases = std::exchange(pending_releases, {});
  auto take_new_controls = [&](const std::string& id, InputState& state) {
    if (auto node = new_controls.volumes.extract(id)) state.volume = std::move(node.mapped());
    if (!state.volume) state.volume = std::make_shared<util::AtomicF32>(1.0f);
    if (auto node = new_controls.paused.extract(id)) state.paused = std::move(node.mapped());
    if (auto node = new_controls.resets.extract(id)) state.reset = std::move(node.mapped());
  };
  auto take_meter = [&](const std::string& id) {
    if (auto node = new_controls.meters.extract(id)) return std::move(node.mapped());
    return effects::level_meter::MeterHandle(id);
  };
  for (auto& [input_id, list] : by_input) {
    if (auto running = inputs.find(input_id); running != inputs.end()) {
      InputState& state = running->second;
      for (auto& [output_id, producer] : list) {
        bool any_free = false;
        for (std::size_t slot = 0; slot < input_bridge::SLOT_COUNT; ++slot)
          any_free = any_free || !state.bridge.in_use(slot);
        if (!any_free) {
          std::erase_if(releases, [&](const auto& entry) {
            if (entry.first != input_id) return false;
            (void)state.bridge.remove(entry.second);
            return true;
          });
        }
        auto added = state.bridge.add(std::move(producer));
        if (!added) return std::unexpected(std::move(added.error()));
        new_consumers.push_back({input_id, output_id, added->second});
        state.routes[output_id].push_back(added->first);
      }
      continue;
    }
    auto resolved = resolved_inputs.extract(input_id);
    if (!resolved)
      return std::unexpected(error::AppError::validation(fmt::format("input runtime missing for {}", input_id)));
    std::erase(resolved_order, input_id);
    const input::ResolvedInput& res = resolved.mapped();
    const auto* file = std::get_if<input::ResolvedInput::AudioFile>(&res.kind);
    auto [tx, rx] = input_bridge::broadcast_channel();
    InputState state{input::InputHandle{},
                     std::move(tx),
                     {},
                     nullptr,
                     nullptr,
                     nullptr,
                     res.sample_rate,
                     file ? std::max<std::uint32_t>(file->channels, 1) : 2};
    meters.insert_or_assign(input_id, take_meter(input_id));
    take_new_controls(input_id, state);
    for (auto& [output_id, producer] : list) {
      auto added = state.bridge.add(std::move(producer));
      if (!added) return std::unexpected(std::move(added.error()));
      new_consumers.push_back({input_id, output_id, added->second});
      state.routes[output_id].push_back(added->first);
    }
    auto handle = input::linux::start_input_stream(input_id, res, std::move(rx), state.paused,
                                                   meters.at(input_id), app);
    if (!handle) return std::unexpected(std::move(handle.error()));
    state.handle = std::move(*handle);
    inputs.insert_or_assign(input_id, std::move(state));
  }

  // 12. Capture statistics.
  for (auto& consumer : new_consumers) {
    const std::string_view label = consumer.output == dag::MONITOR_ID ? dag::MONITOR_LABEL : consumer.output;
    const auto meta = std::ranges::find_if(source_metas, [&](const dag::SourceMeta& m) {
      return m.output == label && m.input && *m.input == consumer.input;
    });
    if (meta != source_metas.end()) meta->capture_stats = std::move(consumer.stats);
  }

  // 13. Captures that feed nothing run for their meters; a file that feeds nothing is not read.
  for (const auto& input_id : resolved_order) {
    const auto resolved = resolved_inputs.find(input_id);
    if (resolved == resolved_inputs.end() || inputs.contains(input_id)) continue;
    if (std::holds_alternative<input::ResolvedInput::AudioFile>(resolved->second.kind)) continue;
    auto meter = take_meter(input_id);
    meters.insert_or_assign(input_id, meter);
    auto [tx, rx] = input_bridge::broadcast_channel();
    InputState state{
        input::InputHandle{}, std::move(tx), {}, nullptr, nullptr, nullptr, resolved->second.sample_rate, 2};
    take_new_controls(input_id, state);
    auto handle = input::linux::start_input_stream(input_id, resolved->second, std::move(rx), state.paused,
                                                   std::move(meter), app);
    if (!handle) return std::unexpected(std::move(handle.error()));
    state.handle = std::move(*handle);
    inputs.insert_or_assign(input_id, std::move(state));
  }

  // 14.
  pending_releases = std::move(releases);
  if (!pending_releases.empty()) std::this_thread::sleep_for(RELEASE_SETTLE);

  // 15. Swap or start the changed outputs in graph order, then the monitor.
  if (auto started = start_outputs(*this, next, resolved_outputs, built_graphs, meta_index, monitor_graph, app);
      !started) {
    return started;
  }

  // 16. The consumers the swapped-out graphs read are released now.
  for (const auto& [input_id, slot] : std::exchange(pending_releases, {})) {
    const auto running = inputs.find(input_id);
    if (running == inputs.end()) continue;
    (void)running->second.bridge.remove(slot);
  }

  // 17.
  for (const auto& in : next.inputs) {
    const auto running = inputs.find(in.id);
    const auto volume = usable_volume(in.volume);
    if (running != inputs.end() && volume) running->second.volume->store(*volume);
  }

  // 18.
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
