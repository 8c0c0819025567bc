#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "audio/effects/instantiate_effect.h"
#include "audio/graph/validate.h"
#include "audio/pipeline/active_pipeline.h"
#include "audio/pipeline/dag/build_output_graph.h"
#include "audio/pipeline/dag/cut_plan.h"
#include "audio/pipeline/dag/reachability.h"
#include "audio/pipeline/devices/input_stream.h"
#include "audio/pipeline/devices/node_error.h"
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

// The edges of an effect that has one edge in, a normal one, and at least one edge out.
struct Place {
  const graph::ValidEdge* in = nullptr;
  std::vector<const graph::ValidEdge*> outs;
};

std::optional<Place> place_of(const std::string& id, const graph::ValidGraph& graph) {
  Place place;
  std::size_t ins = 0;
  for (const graph::ValidEdge& edge : graph.edges) {
    if (edge.to == id) {
      ++ins;
      place.in = &edge;
    }
    if (edge.from == id) place.outs.push_back(&edge);
  }
  if (ins != 1 || place.in->kind != graph::EdgeKind::Normal || place.outs.empty()) return std::nullopt;
  return place;
}

// The edge that joins the node feeding an effect straight to a node the effect feeds.
graph::ValidEdge join(const graph::ValidEdge& in, const graph::ValidEdge& out) {
  return {.from = in.from, .to = out.to, .from_port = in.from_port, .to_port = out.to_port, .kind = out.kind};
}

// Whether the effect `id` of `with` sits where `without` joins two nodes straight: in place of
// each of its edges out, `without` has the join from the node that feeds it, which `with` lacks.
bool spliced(const std::string& id, const graph::ValidGraph& with, const graph::ValidGraph& without) {
  const std::optional<Place> place = place_of(id, with);
  if (!place) return false;
  return std::ranges::all_of(place->outs, [&](const graph::ValidEdge* out) {
    const graph::ValidEdge straight = join(*place->in, *out);
    return std::ranges::find(without.edges, straight) != without.edges.end() &&
           std::ranges::find(with.edges, straight) == with.edges.end();
  });
}

// Whether two effects sit between the same neighbours through the same handles.
bool same_place(const Place& a, const Place& b) {
  if (a.in->from != b.in->from || a.in->from_port != b.in->from_port || a.in->to_port != b.in->to_port ||
      a.outs.size() != b.outs.size())
    return false;
  return std::ranges::all_of(a.outs, [&](const graph::ValidEdge* x) {
    return std::ranges::any_of(b.outs, [&](const graph::ValidEdge* y) {
      return x->to == y->to && x->from_port == y->from_port && x->to_port == y->to_port && x->kind == y->kind;
    });
  });
}

// What the effects `next` leaves out of a running chain do at the swap, entered into the
// registry's sets.
// - One spliced into an edge that `next` joins straight again is `departing`: compiled back into
//   its place, it plays on with its running instances for one more block, crossfading to its
//   input, and passes its input on from then.
// - One whose place a new effect of `next` takes (the same neighbours, the same handles) is
//   `departing` and `replaced`: compiled back in beside the new one, its output fades to silence
//   over that block and stays silent, while the new one comes in from silence (`inserted` and
//   `replacing`): the sound crosses from one to the other.
// Only effects whose instances can play on (adjustable_live) depart so. The graph to compile is
// `next` with those effects and their edges, none when there are none.
std::optional<graph::ValidGraph> with_departing(const graph::ValidGraph& before, const graph::ValidGraph& next,
                                                effects::EffectRegistry& registry) {
  effects::NodeSet present;
  for (const auto& effect : next.effects) present.insert(effect.id);
  effects::NodeSet was;
  for (const auto& effect : before.effects) was.insert(effect.id);
  // The new effects that could take a departing one's place, each with its place.
  std::vector<std::pair<const graph::ValidEffect*, Place>> newcomers;
  for (const graph::ValidEffect& effect : next.effects) {
    if (was.contains(effect.id)) continue;
    if (std::optional<Place> place = place_of(effect.id, next)) newcomers.emplace_back(&effect, std::move(*place));
  }
  std::optional<graph::ValidGraph> result;
  for (const graph::ValidEffect& effect : before.effects) {
    if (present.contains(effect.id) || !effects::adjustable_live(effect.spec, effect.spec)) continue;
    const std::optional<Place> place = place_of(effect.id, before);
    if (!place) continue;
    if (spliced(effect.id, before, next)) {
      if (!result) result.emplace(next);
      for (const graph::ValidEdge* out : place->outs) std::erase(result->edges, join(*place->in, *out));
    } else {
      const auto successor = std::ranges::find_if(newcomers, [&](const auto& candidate) {
        return !registry.replacing.contains(candidate.first->id) && same_place(*place, candidate.second);
      });
      if (successor == newcomers.end()) continue;
      if (!result) result.emplace(next);
      registry.replaced.insert(effect.id);
      registry.replacing.insert(successor->first->id);
      registry.inserted.insert(successor->first->id);
    }
    result->edges.push_back(*place->in);
    for (const graph::ValidEdge* out : place->outs) result->edges.push_back(*out);
    result->effects.push_back(effect);
    registry.departing.insert(effect.id);
  }
  return result;
}

bool is_capture_or_file(const InputSpec& spec) {
  return std::holds_alternative<InputSpec::Microphone>(spec.variant) ||
         std::holds_alternative<InputSpec::SystemAudio>(spec.variant) ||
         std::holds_alternative<InputSpec::AppAudio>(spec.variant) ||
         std::holds_alternative<InputSpec::AudioFile>(spec.variant);
}

// How long one edit, whatever number of outputs it swaps, waits in all for room in the swap
// rings of running workers (each holds two graphs; a third waits for one to be taken) before the
// edit fails. An edit never waits for a worker to take the graph it was just given.
constexpr std::chrono::milliseconds SWAP_PATIENCE{1000};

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

// The first running capture of a sink's monitor (a "monitor:" microphone or the system's
// output), in graph order, that `output` hears: its speaker's playback is processed in that
// capture's cycle, which saves the data loop a wake-up per cycle. The capture runs already:
// inputs start before the outputs they feed.
pw::StreamRef cycle_leader(const NodeMap<InputState>& inputs, const graph::ValidGraph& graph, std::string_view output) {
  const dag::IdSet heard = dag::reachable_backward(graph, output);
  for (const auto& in : graph.inputs) {
    if (!heard.contains(in.id)) continue;
    const auto* mic = std::get_if<InputSpec::Microphone>(&in.spec.variant);
    const bool monitor = std::holds_alternative<InputSpec::SystemAudio>(in.spec.variant) ||
                         (mic != nullptr && input::linux_os::monitored_sink(mic->device_id).has_value());
    if (!monitor) continue;
    const auto running = inputs.find(in.id);
    if (running == inputs.end()) continue;
    const auto* capture = std::get_if<std::unique_ptr<input::linux_os::CaptureStream>>(&running->second.handle);
    if (capture == nullptr || !*capture) continue;
    if (pw::StreamRef ref = input::linux_os::stream_of(**capture); ref.id != 0) return ref;
  }
  return {};
}

}  // namespace

bool monitor_wanted(const graph::ValidGraph& graph) {
  if (graph.outputs.empty()) return true;
  // A meter upstream of an output is computed by that output's graph; a monitor for it would
  // only wake to read a cut tap it does nothing with.
  std::vector<std::string> output_ids;
  output_ids.reserve(graph.outputs.size());
  for (const auto& out : graph.outputs) output_ids.push_back(out.id);
  const dag::IdSet driven = dag::reachable_backward_from(output_ids, graph.edges, {});
  return std::ranges::any_of(
      graph.effects, [&](const graph::ValidEffect& e) { return dag::is_meter(e.spec) && !driven.contains(e.id); });
}

// What one apply works out, step by step, before and while it starts anything.
struct ActivePipeline::ApplyWork {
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
  // Consumers the swapped-out graphs still read.
  std::vector<PendingRelease> releases;
  // Output id (or the monitor's) -> the hand-over of the graph sent to its running worker.
  NodeMap<worker::HandOver> handovers;

  bool changed(const ActivePipeline& p, std::string_view id) const {
    if (recompile.contains(std::string(id))) return true;
    const sig::OutputSig* current = p.current_output_sig(id);
    return current == nullptr || *current != sig::compute_output_sig(next, id);
  }
};

// The rate and channels of every capture and file input: a running input keeps its own, a new
// one is resolved (and not started yet).
Result ActivePipeline::resolve_inputs(ApplyWork& w) const {
  for (const auto& in : w.next.inputs) {
    if (!is_capture_or_file(in.spec)) continue;
    if (const auto running = inputs_.find(in.id); running != inputs_.end()) {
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

// Fresh volume, meter, pause and reset cells for the inputs not running yet; the graphs read
// those and the running inputs' own.
void ActivePipeline::gather_input_controls(ApplyWork& w) const {
  for (const auto& in : w.next.inputs) {
    if (inputs_.contains(in.id)) continue;
    w.new_controls.volumes[in.id] = std::make_shared<streams::AtomicF32>(usable_volume(in.volume).value_or(1.0f));
    w.new_controls.meters.insert_or_assign(in.id, effects::level_meter::MeterHandle(in.id));
    if (std::holds_alternative<InputSpec::AudioFile>(in.spec.variant)) {
      w.new_controls.paused[in.id] = std::make_shared<std::atomic<bool>>(!in.auto_start);
      w.new_controls.resets[in.id] = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
  }
  for (const auto& [id, state] : inputs_) {
    w.input_controls.volumes[id] = state.volume;
    if (state.paused) w.input_controls.paused[id] = state.paused;
    if (state.reset) w.input_controls.resets[id] = state.reset;
    if (const auto meter = meters_.find(id); meter != meters_.end())
      w.input_controls.meters.insert_or_assign(id, meter->second);
  }
  for (const auto& [id, cell] : w.new_controls.volumes) w.input_controls.volumes[id] = cell;
  for (const auto& [id, flag] : w.new_controls.paused) w.input_controls.paused[id] = flag;
  for (const auto& [id, counter] : w.new_controls.resets) w.input_controls.resets[id] = counter;
  for (const auto& [id, meter] : w.new_controls.meters) w.input_controls.meters.insert_or_assign(id, meter);
}

// The outputs whose graphs change: their signatures differ or they must be rebuilt, and with any
// of them every output of the cuts they take part in. Each is resolved to its device or file.
void ActivePipeline::plan_changed_outputs(ApplyWork& w) const {
  const std::optional<std::string_view> monitor_id =
      w.want_monitor ? std::optional<std::string_view>(dag::MONITOR_ID) : std::nullopt;
  w.plan = dag::plan_cuts(w.next, monitor_id);
  const dag::IdSet participants = w.plan.participants();
  for (const auto& out : w.next.outputs) {
    if (w.changed(*this, out.id)) w.changed_outputs.insert(out.id);
  }
  const bool triggered = std::ranges::any_of(participants, [&](const std::string& id) {
    return id == dag::MONITOR_ID ? w.changed(*this, id) : w.changed_outputs.contains(id);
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
      const auto running = recorders_.find(out.id);
      if (running != recorders_.end() && running->second.sig.output == out.spec) {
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

// A new recording whose encoder could not be built (a format this platform does not record, a
// path no file can be made at) has reported so and gets no graph or worker: it is left out of the
// cut plan, since as an owner it would leave every output reading its cut silent, and as a reader
// fill a tap ring nobody drains. Nothing is opened here: a recorder opens its file on its own
// thread once it runs, so an apply that fails later leaves the disk as it was.
void ActivePipeline::drop_unbuildable_recordings(ApplyWork& w, const commands::SharedAppHandle& app) const {
  std::unordered_set<std::string> dead;
  for (const auto& out : w.next.outputs) {
    const auto resolved = w.resolved_outputs.find(out.id);
    if (resolved == w.resolved_outputs.end()) continue;
    const auto* file = std::get_if<output::ResolvedOutput::File>(&resolved->second.variant);
    if (file == nullptr) continue;
    if (const auto running = recorders_.find(out.id); running != recorders_.end() && !running->second.worker.finished())
      continue;
    if (output::Recording::buildable({out.id, file->path, file->sample_rate, file->format, file->channels}, app))
      continue;
    dead.insert(out.id);
    w.resolved_outputs.erase(resolved);
  }
  if (dead.empty()) return;
  graph::ValidGraph live = w.next;
  std::erase_if(live.outputs, [&](const graph::ValidOutput& o) { return dead.contains(o.id); });
  std::erase_if(live.edges, [&](const graph::ValidEdge& e) { return dead.contains(e.to); });
  w.plan = dag::plan_cuts(live, w.want_monitor ? std::optional<std::string_view>(dag::MONITOR_ID) : std::nullopt);
}

// One graph per changed output, in graph order, each handing its cut taps to the outputs that
// read them; then the monitor's.
Result ActivePipeline::compile_outputs(ApplyWork& w) {
  effect_registry_.failed_plugins.clear();
  effect_registry_.renewed.clear();
  effect_registry_.inserted.clear();
  effect_registry_.kept.clear();
  if (graph_) {
    for (const auto& effect : w.next.effects) {
      const auto before = std::ranges::find(graph_->effects, effect.id, &graph::ValidEffect::id);
      if (before == graph_->effects.end()) {
        // Only where it takes the place of a straight edge does the node's input stand for what
        // its consumers heard before.
        if (spliced(effect.id, w.next, *graph_)) effect_registry_.inserted.insert(effect.id);
        continue;
      }
      if (!(before->spec == effect.spec)) effect_registry_.renewed.insert(effect.id);
      if (effects::adjustable_live(before->spec, effect.spec)) effect_registry_.kept.insert(effect.id);
    }
  }
  // What is compiled: the new graph, with the nodes it leaves out of a running chain still in
  // their place, to fade out there.
  effect_registry_.departing.clear();
  effect_registry_.replaced.clear();
  effect_registry_.replacing.clear();
  const std::optional<graph::ValidGraph> departing =
      graph_ ? with_departing(*graph_, w.next, effect_registry_) : std::nullopt;
  const graph::ValidGraph& source = departing ? *departing : w.next;
  for (const auto& id : effect_registry_.departing) effect_registry_.kept.insert(id);
  // A rebuilt output's plugin nodes register their new instances (the old ones are retired by
  // the host), so status, parameters, state and editor keep answering for them.
  effect_registry_.registered_plugins.clear();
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
    auto compiled = dag::build_output_graph(out.id, rate, !is_file, source, w.input_rates, w.input_channels, feeds,
                                            effect_registry_, w.input_controls, std::move(taps));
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
    take_compiled(*compiled);
    w.meta_index.insert_or_assign(out.id, output_metas_.size() - 1);
    w.built_graphs.insert_or_assign(out.id, std::move(compiled->graph));
  }

  if (!w.want_monitor || !(w.monitor_rebuild || w.changed(*this, dag::MONITOR_ID))) return {};
  std::uint32_t rate = 0;
  for (const auto& [id, r] : w.input_rates) rate = std::max(rate, r);
  if (rate == 0) rate = output::DEFAULT_OUTPUT_RATE;
  NodeMap<dag::CutTap> taps;
  if (auto node = tap_consumers.extract(std::string(dag::MONITOR_ID))) taps = std::move(node.mapped());
  dag::Feeds feeds;
  auto compiled = dag::build_output_graph(std::nullopt, rate, true, source, w.input_rates, w.input_channels, feeds,
                                          effect_registry_, w.input_controls, std::move(taps));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  for (auto& [input_id, producer] : feeds) {
    w.input_feeds.emplace_back(std::string(dag::MONITOR_ID), std::move(input_id), std::move(producer));
  }
  take_compiled(*compiled);
  w.monitor_graph.emplace(std::move(compiled->graph));
  return {};
}

static_assert(graph::INPUT_CONSUMER_LIMIT == input_bridge::SLOT_COUNT);

// Adds the new graphs' rings to the bridges of the running inputs, freeing slots the swapped-out
// graphs hold when a bridge is full; the rings of inputs not running yet wait for start_inputs.
Result ActivePipeline::wire_feeds(ApplyWork& w) {
  w.releases = std::exchange(pending_releases_, {});
  for (auto& [output_id, input_id, producer] : w.input_feeds) {
    const auto running = inputs_.find(input_id);
    if (running == inputs_.end()) {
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
    const sig::OutputSig* before = current_output_sig(output_id);
    const bool fed_before = before != nullptr && std::ranges::any_of(before->inputs, [&](const auto& in) {
      return in.first == input_id;
    });
    const auto join = file && !fed_before ? input_bridge::Join::InStep : input_bridge::Join::Empty;
    bool any_free = false;
    for (std::size_t slot = 0; slot < input_bridge::SLOT_COUNT; ++slot)
      any_free = any_free || !state.bridge.in_use(slot);
    if (!any_free) {
      std::erase_if(w.releases, [&](const PendingRelease& entry) {
        if (entry.input != input_id) return false;
        (void)state.bridge.remove(entry.slot);
        return true;
      });
    }
    auto added = state.bridge.add(std::move(producer), join, output_id);
    if (!added) return std::unexpected(std::move(added.error()));
    w.new_consumers.push_back({input_id, output_id, added->second});
    state.routes[output_id].push_back(added->first);
  }
  return {};
}

// Starts every input resolved in this apply, once its first rings are in its bridge. A capture
// that feeds nothing runs for its meter; a file that feeds nothing is not read.
Result ActivePipeline::start_inputs(ApplyWork& w, const commands::SharedAppHandle& app) {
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
    meters_.insert_or_assign(input_id, meter);
    if (auto node = w.new_controls.volumes.extract(input_id)) state.volume = std::move(node.mapped());
    if (!state.volume) state.volume = std::make_shared<streams::AtomicF32>(1.0f);
    if (auto node = w.new_controls.paused.extract(input_id)) state.paused = std::move(node.mapped());
    if (auto node = w.new_controls.resets.extract(input_id)) state.reset = std::move(node.mapped());
    if (feeds_node) {
      for (auto& [output_id, producer] : feeds_node.mapped()) {
        auto added = state.bridge.add(std::move(producer), input_bridge::Join::Empty, output_id);
        if (!added) return std::unexpected(std::move(added.error()));
        w.new_consumers.push_back({input_id, output_id, added->second});
        state.routes[output_id].push_back(added->first);
      }
    }
    pw::StreamReport report = devices::reporting_on_node({server_lost_, nullptr}, app, input_id);
    if (file == nullptr) {
      state.device_end = std::make_shared<output::DeviceEnd>();
      report.told = [end = state.device_end, told = std::move(report.told)](const error::AppError& error) {
        end->set(error);
        if (told) told(error);
      };
    }
    auto handle = input::linux_os::start_input_stream(input_id, res, std::move(rx), state.paused, std::move(meter),
                                                      state.volume, app, std::move(report), reader_clock_);
    if (!handle) return std::unexpected(std::move(handle.error()));
    state.handle = std::move(*handle);
    adopt_input(input_id, std::move(state));
  }
  return {};
}

// Hands each new consumer ring's statistics to the source description that reads it.
void ActivePipeline::note_capture_stats(ApplyWork& w) {
  for (auto& consumer : w.new_consumers) {
    const std::string_view label = consumer.output == dag::MONITOR_ID ? dag::MONITOR_LABEL : consumer.output;
    const auto meta = std::ranges::find_if(source_metas_, [&](const dag::SourceMeta& m) {
      return m.output == label && m.input && *m.input == consumer.input;
    });
    if (meta != source_metas_.end()) meta->capture_stats = std::move(consumer.stats);
  }
}

// Swaps or starts the changed outputs, then releases the consumers the swapped-out graphs read
// once their workers have taken the new graphs.
Result ActivePipeline::swap_in_outputs(ApplyWork& w, const commands::SharedAppHandle& app) {
  // The file readers stop pacing themselves by the consumers on their way out, so that the new
  // graphs' rings fill at once while the old graphs play on from theirs.
  for (const PendingRelease& entry : w.releases) {
    if (const auto running = inputs_.find(entry.input); running != inputs_.end())
      (void)running->second.bridge.retire(entry.slot);
  }
  pending_releases_ = std::move(w.releases);
  if (auto started = start_outputs(w, app); !started) {
    return started;
  }
  for (PendingRelease& entry : pending_releases_) {
    if (entry.handed_over) continue;  // its successor went out in an earlier apply
    if (const auto sent = w.handovers.find(entry.output); sent != w.handovers.end()) entry.handed_over = sent->second;
  }
  // A consumer still read by a graph its worker has not yet replaced stays attached; the control
  // thread releases it between commands once the worker has taken its successor
  // (settle_handovers), so the edit answers without waiting for any worker.
  release_handed_over(pending_releases_);
  return {};
}

bool ActivePipeline::settle_handovers() {
  if (pending_releases_.empty()) return false;
  release_handed_over(pending_releases_);
  return !pending_releases_.empty();
}

// Removes from their bridges the consumers whose readers have been swapped out (or whose reader
// is not known); the others stay queued.
void ActivePipeline::release_handed_over(std::vector<PendingRelease>& releases) {
  std::erase_if(releases, [&](const PendingRelease& entry) {
    if (entry.handed_over && !entry.handed_over->done()) return false;
    if (const auto running = inputs_.find(entry.input); running != inputs_.end())
      (void)running->second.bridge.remove(entry.slot);
    return true;
  });
}

// The volumes `next` gives its inputs, running ones included.
void ActivePipeline::store_input_volumes(const graph::ValidGraph& next) {
  for (const auto& in : next.inputs) {
    const auto running = inputs_.find(in.id);
    const auto volume = usable_volume(in.volume);
    if (running != inputs_.end() && volume) running->second.volume->store(*volume);
  }
}

// Whether `output_id` reads, through any path, an input captured from a device.
bool ActivePipeline::reads_device_capture(const graph::ValidGraph& next, std::string_view output_id) const {
  for (const auto& id : dag::reachable_backward(next, output_id)) {
    const auto input = inputs_.find(id);
    if (input == inputs_.end()) continue;
    if (std::holds_alternative<std::unique_ptr<input::linux_os::CaptureStream>>(input->second.handle)) return true;
  }
  return false;
}

// The ends of the device captures `output_id` reads when it reads no other input; empty
// otherwise.
std::vector<std::shared_ptr<const output::DeviceEnd>> ActivePipeline::recorded_captures(
    const graph::ValidGraph& next, std::string_view output_id) const {
  std::vector<std::shared_ptr<const output::DeviceEnd>> captures;
  for (const auto& id : dag::reachable_backward(next, output_id)) {
    if (std::ranges::none_of(next.inputs, [&](const auto& in) { return in.id == id; })) continue;
    const auto input = inputs_.find(id);
    if (input == inputs_.end() || !input->second.device_end) return {};
    captures.push_back(input->second.device_end);
  }
  return captures;
}

// Starting or hot-swapping every output compiled in this call, then the monitor.
Result ActivePipeline::start_outputs(ApplyWork& w, const commands::SharedAppHandle& app) {
  const auto swap_deadline = std::chrono::steady_clock::now() + SWAP_PATIENCE;
  auto patience = [&] {
    const auto left = swap_deadline - std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds{0}, std::chrono::duration_cast<std::chrono::milliseconds>(left));
  };
  for (const auto& out : w.next.outputs) {
    auto built_node = w.built_graphs.extract(out.id);
    if (!built_node) continue;
    auto resolved_node = w.resolved_outputs.extract(out.id);
    if (!resolved_node) {
      return std::unexpected(error::AppError::validation("missing output runtime"));
    }
    dag::OutputGraph g = std::move(built_node.mapped());
    sig::OutputSig next_sig = sig::compute_output_sig(w.next, out.id);
    const auto& how = resolved_node.mapped().variant;
    if (const auto* speaker = std::get_if<output::ResolvedOutput::Speaker>(&how)) {
      g.channels = speaker->channels;
      const auto running = speakers_.find(out.id);
      if (running != speakers_.end() && running->second.rate == speaker->sample_rate) {
        const auto& failed = running->second.failed;
        auto sent = running->second.ctrl.send_graph_waiting(
            std::move(g), patience(), [&] { return failed && failed->load(std::memory_order_acquire); });
        if (!sent) return std::unexpected(worker::swap_queue_full());
        w.handovers.insert_or_assign(out.id, *sent);
        running->second.sig = std::move(next_sig);
        if (const auto index = w.meta_index.find(out.id); index != w.meta_index.end()) {
          output_metas_[index->second].channels = speaker->channels;
          output_metas_[index->second].speaker_io = running->second.speaker_io;
        }
        continue;
      }
      if (running != speakers_.end()) speakers_.erase(running);
      effects::level_meter::MeterHandle meter(out.id);
      auto failed = std::make_shared<std::atomic<bool>>(false);
      auto started = output::linux_os::start_speaker_stream(
          *speaker, out.id, std::move(g), meter, devices::reporting_on_node({server_lost_, failed}, app, out.id), {},
          cycle_leader(inputs_, w.next, out.id));
      if (!started) return std::unexpected(std::move(started.error()));
      if (const auto index = w.meta_index.find(out.id); index != w.meta_index.end()) {
        output_metas_[index->second].channels = speaker->channels;
        output_metas_[index->second].speaker_io = started->io;
      }
      adopt_output(out.id, SpeakerState(std::move(started->stream), std::move(started->worker), std::move(next_sig),
                                        std::move(started->ctrl), std::move(failed), std::move(meter),
                                        std::move(started->io), speaker->sample_rate));
      continue;
    }
    if (const auto* file = std::get_if<output::ResolvedOutput::File>(&how)) {
      g.channels = file->channels;
      const bool reads_devices = reads_device_capture(w.next, out.id);
      if (const auto running = recorders_.find(out.id); running != recorders_.end()) {
        // A recorder whose thread has ended would never take the graph.
        if (running->second.rate == file->sample_rate && !running->second.worker.finished()) {
          // It may end while the graph waits (its encoder failed): then it is started anew.
          const auto& thread = running->second.worker;
          auto sent =
              running->second.ctrl.send_graph_waiting(std::move(g), patience(), [&] { return thread.finished(); });
          if (sent) {
            w.handovers.insert_or_assign(out.id, *sent);
            running->second.sig = std::move(next_sig);
            if (running->second.reads_devices) {
              running->second.reads_devices->store(reads_devices, std::memory_order_release);
            }
            if (running->second.device_feeds) running->second.device_feeds->set(recorded_captures(w.next, out.id));
            continue;
          }
          if (!thread.finished()) return std::unexpected(worker::swap_queue_full());
          g = std::move(sent.error());
        }
        running->second.worker.request_stop();
        recorders_.erase(running);
      }
      auto devices = std::make_shared<std::atomic<bool>>(reads_devices);
      auto feeds = std::make_shared<output::DeviceFeeds>();
      feeds->set(recorded_captures(w.next, out.id));
      output::WorkerOptions options;
      options.server_lost = server_lost_;
      options.reads_devices = devices;
      options.device_feeds = feeds;
      auto started = output::start_recorder_worker(out.id, file->path, file->sample_rate, file->format, file->channels,
                                                   std::move(g), app, std::move(options));
      if (!started) return std::unexpected(std::move(started.error()));
      adopt_output(out.id, RecorderState{std::move(next_sig), std::move(started->ctrl), file->sample_rate,
                                         std::move(started->thread), std::move(devices), std::move(feeds)});
      continue;
    }
    const bool reads_devices = reads_device_capture(w.next, out.id);
    if (const auto running = wire_senders_.find(out.id); running != wire_senders_.end()) {
      // A sender whose captures lost their server has ended; it is started anew with the graph.
      const auto& thread = running->second.worker;
      auto sent = running->second.ctrl.send_graph_waiting(std::move(g), patience(), [&] { return thread.finished(); });
      if (sent) {
        w.handovers.insert_or_assign(out.id, *sent);
        running->second.sig = std::move(next_sig);
        running->second.reads_devices->store(reads_devices, std::memory_order_release);
        continue;
      }
      if (!thread.finished()) return std::unexpected(worker::swap_queue_full());
      g = std::move(sent.error());
      wire_senders_.erase(running);
    }
    const std::uint32_t rate = g.sample_rate;
    auto devices = std::make_shared<std::atomic<bool>>(reads_devices);
    output::WorkerOptions options;
    options.server_lost = server_lost_;
    options.reads_devices = devices;
    auto started = output::start_wire_sender_worker(std::move(g), std::move(options));
    if (!started) return std::unexpected(std::move(started.error()));
    adopt_output(out.id, WireSenderState{std::move(next_sig), std::move(started->ctrl), rate,
                                         std::move(started->thread), std::move(devices)});
  }
  if (w.monitor_graph) {
    sig::OutputSig next_sig = sig::compute_output_sig(w.next, dag::MONITOR_ID);
    if (monitor_) {
      auto sent = monitor_->ctrl.send_graph_waiting(std::move(*w.monitor_graph), patience(), [] { return false; });
      if (!sent) return std::unexpected(worker::swap_queue_full());
      w.handovers.insert_or_assign(std::string(dag::MONITOR_ID), *sent);
      monitor_->sig = std::move(next_sig);
    } else {
      auto started = output::start_monitor_worker(std::move(*w.monitor_graph));
      if (!started) return std::unexpected(std::move(started.error()));
      adopt_monitor(MonitorState{std::move(next_sig), std::move(started->ctrl), std::move(started->thread)});
    }
  }
  return {};
}

// The meters, controls and flags of nodes the graph no longer has: dropped, so that the meter
// thread stops reporting them and a node added again later under the same id starts afresh.
void ActivePipeline::prune_to(const graph::ValidGraph& graph) {
  effects::NodeSet ids;
  for (const auto& in : graph.inputs) ids.insert(in.id);
  for (const auto& effect : graph.effects) ids.insert(effect.id);
  for (const auto& out : graph.outputs) ids.insert(out.id);
  auto prune = [&](auto& table) {
    std::erase_if(table, [&](const auto& entry) { return !ids.contains(entry.first); });
  };
  prune(meters_);
  prune(lufs_meters_);
  prune(gr_meters_);
  prune(waveforms_);
  prune(effect_controls_);
  prune(bypass_flags_);
  auto& registry = effect_registry_;
  prune(registry.controls);
  prune(registry.bypass);
  prune(registry.meters);
  prune(registry.lufs);
  prune(registry.gr);
  prune(registry.waveforms);
}

// The new meter and xrun threads start before the old ones stop.
Result ActivePipeline::restart_meter_threads(const commands::SharedAppHandle& app) {
  for (const auto& [id, speaker] : speakers_) meters_.insert_or_assign(id, speaker.meter);
  meter::MeterHandles handles;
  for (const auto& [id, m] : meters_) handles.meters.push_back(m);
  for (const auto& [id, m] : lufs_meters_) handles.lufs_meters.push_back(m);
  for (const auto& [id, m] : gr_meters_) handles.gr_meters.push_back(m);
  for (const auto& [id, m] : waveforms_) handles.waveforms.push_back(m);
  std::optional<lib::OwnedThread> meter_thread;
  // Without an application handle (a headless run), or with one whose events go nowhere, nobody
  // hears the events: no thread ticks for them.
  if (!handles.empty() && app && app->events_heard()) {
    auto spawned = meter::spawn_meter_thread(app, std::move(handles));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    meter_thread.emplace(std::move(*spawned));
  }
  adopt_meter_thread(std::move(meter_thread));
  std::optional<lib::OwnedThread> xrun_thread;
  if (!source_metas_.empty() || !output_metas_.empty()) {
    meter::PaddingTold told;
    if (app) {
      told = [app](std::string_view output, const std::string& text) {
        // A speaker whose device went away keeps that error on its node.
        if (devices::device_ended(output)) return;
        devices::emit_node_error(*app, output, error::AppError::stream(text));
      };
    }
    auto spawned = meter::spawn_xrun_thread(source_metas_, output_metas_, clock::real_time(), std::move(told));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    xrun_thread.emplace(std::move(*spawned));
  }
  adopt_xrun_thread(std::move(xrun_thread));
  return {};
}

Result ActivePipeline::apply_full(const graph::ValidGraph& next, const commands::SharedAppHandle& app,
                                  const dag::IdSet& recompile) {
  ApplyWork work(next, recompile);
  if (auto resolved = resolve_inputs(work); !resolved) return resolved;
  warn_of_shared_microphones(next);
  gather_input_controls(work);
  plan_changed_outputs(work);
  drop_unbuildable_recordings(work, app);
  if (auto compiled = compile_outputs(work); !compiled) return compiled;
  if (auto wired = wire_feeds(work); !wired) return wired;
  if (auto started = start_inputs(work, app); !started) return started;
  note_capture_stats(work);
  if (auto swapped = swap_in_outputs(work, app); !swapped) return swapped;
  store_input_volumes(next);

  TLOG_AT(logs::Level::Info, PIPELINE_TARGET, "pipeline reconciled",
          logs::field("inputs", std::uint64_t{inputs_.size()}),
          logs::field("speakers", std::uint64_t{speakers_.size()}),
          logs::field("recorders", std::uint64_t{recorders_.size()}),
          logs::field("outputs", std::uint64_t{next.outputs.size()}),
          logs::field("effects", std::uint64_t{next.effects.size()}),
          logs::field("edges", std::uint64_t{next.edges.size()}));
  prune_to(next);
  return restart_meter_threads(app);
}

}  // namespace tavrin::audio::pipeline
