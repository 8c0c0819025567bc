#include <algorithm>
#include <string>
#include <vector>

#include "audio/effects/instantiate_effect.h"
#include "audio/pipeline/active_pipeline.h"
#include "audio/pipeline/dag/cut_plan.h"
#include "audio/pipeline/dag/reachability.h"

namespace tavrin::audio::pipeline {

namespace {

enum class Cat : std::uint8_t { Keep, Swap, Rebuild };

NodeMap<const graph::InputSpec*> input_specs(const graph::ValidGraph& graph) {
  NodeMap<const graph::InputSpec*> specs;
  for (const auto& in : graph.inputs) specs.emplace(in.id, &in.spec);
  return specs;
}

std::vector<std::string> expected_output_ids(const graph::ValidGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& out : graph.outputs) ids.push_back(out.id);
  if (monitor_wanted(graph)) ids.emplace_back(dag::MONITOR_ID);
  return ids;
}

bool same_inputs(const graph::ValidGraph& a, const graph::ValidGraph& b) {
  const auto left = input_specs(a);
  const auto right = input_specs(b);
  if (left.size() != right.size()) return false;
  return std::ranges::all_of(left, [&](const auto& entry) {
    const auto it = right.find(entry.first);
    return it != right.end() && *it->second == *entry.second;
  });
}

// Inputs whose capture or reader thread has ended: restarted as if their description changed.
bool ended(const InputState& input) { return !input.bridge.receiver_alive(); }

std::optional<std::string_view> monitor_id_for(const graph::ValidGraph& graph) {
  return monitor_wanted(graph) ? std::optional<std::string_view>(dag::MONITOR_ID) : std::nullopt;
}

Cat categorise(const sig::OutputSig* current, const sig::OutputSig& next) {
  if (current == nullptr || current->output != next.output) return Cat::Rebuild;
  if (current->inputs == next.inputs && current->effects == next.effects && current->edges == next.edges) {
    return Cat::Keep;
  }
  return Cat::Swap;
}

// The effects whose records alone differ between the running graph's signature and the new
// one, when every difference is a value the running instances take live; none otherwise.
std::optional<std::vector<std::pair<std::string, graph::EffectSpec>>> live_changes(const sig::OutputSig& current,
                                                                                   const sig::OutputSig& next) {
  if (current.output != next.output || current.inputs != next.inputs || current.edges != next.edges ||
      current.effects.size() != next.effects.size())
    return std::nullopt;
  std::vector<std::pair<std::string, graph::EffectSpec>> changed;
  for (std::size_t i = 0; i < next.effects.size(); ++i) {
    const auto& [id, spec] = next.effects[i];
    if (current.effects[i].first != id) return std::nullopt;
    if (current.effects[i].second == spec) continue;
    if (!effects::adjustable_live(current.effects[i].second, spec)) return std::nullopt;
    changed.emplace_back(id, spec);
  }
  return changed;
}

}  // namespace

sig::OutputSig* ActivePipeline::stored_output_sig(std::string_view id) {
  if (id == dag::MONITOR_ID) return monitor_ ? &monitor_->sig : nullptr;
  if (const auto it = speakers_.find(id); it != speakers_.end()) return &it->second.sig;
  if (const auto it = recorders_.find(id); it != recorders_.end()) return &it->second.sig;
  if (const auto it = wire_senders_.find(id); it != wire_senders_.end()) return &it->second.sig;
  return nullptr;
}

bool ActivePipeline::runs_on(std::string_view id) const {
  if (id == dag::MONITOR_ID) return monitor_.has_value();
  if (const auto it = speakers_.find(id); it != speakers_.end())
    return !it->second.failed || !it->second.failed->load(std::memory_order_acquire);
  if (const auto it = recorders_.find(id); it != recorders_.end()) return !it->second.worker.finished();
  if (const auto it = wire_senders_.find(id); it != wire_senders_.end()) return !it->second.worker.finished();
  return false;
}

std::vector<std::string> ActivePipeline::running_output_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, state] : speakers_) ids.push_back(id);
  for (const auto& [id, state] : recorders_) ids.push_back(id);
  for (const auto& [id, state] : wire_senders_) ids.push_back(id);
  if (monitor_) ids.emplace_back(dag::MONITOR_ID);
  return ids;
}

bool ActivePipeline::is_structurally_current(const graph::ValidGraph& next) const {
  if (!graph_ || !same_inputs(*graph_, next)) return false;
  if (std::ranges::any_of(inputs_, [](const auto& entry) { return ended(entry.second); })) return false;
  auto expected = expected_output_ids(next);
  auto running = running_output_ids();
  std::ranges::sort(expected);
  std::ranges::sort(running);
  if (expected != running) return false;
  return std::ranges::all_of(expected, [&](const std::string& id) {
    const sig::OutputSig* current = current_output_sig(id);
    return current != nullptr && *current == sig::compute_output_sig(next, id);
  });
}

void ActivePipeline::drain_bridges() {
  for (auto& [id, input] : inputs_) input.bridge.drain_returns();
}

Result ActivePipeline::reconcile(graph::ValidGraph next, const commands::SharedAppHandle& app) {
  if (is_structurally_current(next)) {
    graph_ = std::move(next);
    return {};
  }

  // Retired consumers the inputs have handed back are freed here.
  drain_bridges();

  // An input whose thread has ended starts again; every output it feeds needs new rings.
  effects::NodeSet ended_inputs;
  for (const auto& [id, state] : inputs_) {
    if (ended(state)) ended_inputs.insert(id);
  }

  NodeMap<Cat> cats;
  // Outputs that keep their running graph although some of its effects' values changed: the
  // values reach the running instances through their cells, as update_effect stores them, so
  // nothing is swapped and the sound goes on unbroken.
  struct Retuned {
    sig::OutputSig sig;
    std::vector<std::pair<std::string, graph::EffectSpec>> changes;
  };
  NodeMap<Retuned> retuned;
  for (const auto& id : expected_output_ids(next)) {
    sig::OutputSig next_sig = sig::compute_output_sig(next, id);
    const sig::OutputSig* current = current_output_sig(id);
    Cat cat = categorise(current, next_sig);
    const bool fed_by_ended =
        std::ranges::any_of(next_sig.inputs, [&](const auto& input) { return ended_inputs.contains(input.first); });
    if (cat == Cat::Keep && fed_by_ended) cat = Cat::Swap;
    if (cat == Cat::Swap && !fed_by_ended && runs_on(id)) {
      if (auto changes = live_changes(*current, next_sig)) {
        const bool renewable = std::ranges::all_of(*changes, [&](const auto& change) {
          return effect_registry_.controls.contains(change.first) && effect_registry_.bypass.contains(change.first);
        });
        if (renewable) {
          cat = Cat::Keep;
          retuned.insert_or_assign(id, Retuned{std::move(next_sig), std::move(*changes)});
        }
      }
    }
    cats.insert_or_assign(id, cat);
  }

  // Outputs that share cuts are recompiled together: those of the new plan, and those of the
  // plan that runs now, whose owner may have left or moved (its consumers would read a tap
  // nobody feeds) or whose consumer may have left (its owner would feed a tap nobody reads).
  dag::IdSet participants = dag::plan_cuts(next, monitor_id_for(next)).participants();
  if (graph_) participants.merge(dag::plan_cuts(*graph_, monitor_id_for(*graph_)).participants());
  const auto running = running_output_ids();
  const bool contagious = std::ranges::any_of(participants, [&](const std::string& id) {
    if (const auto it = cats.find(id); it != cats.end()) return it->second != Cat::Keep;
    return std::ranges::find(running, id) != running.end();  // leaves the graph: rebuilt by absence
  });
  if (contagious) {
    for (const auto& id : participants) {
      if (auto it = cats.find(id); it != cats.end() && it->second == Cat::Keep) it->second = Cat::Swap;
    }
  }
  dag::IdSet recompile;
  for (const auto& [id, cat] : cats) {
    if (cat == Cat::Swap) recompile.insert(id);
  }
  for (auto& [id, tuned] : retuned) {
    if (cats.at(id) != Cat::Keep) continue;  // swapped with its cut after all: compiled anew
    for (const auto& [effect_id, spec] : tuned.changes) (void)effects::renew_live(spec, effect_id, effect_registry_);
    if (sig::OutputSig* stored = stored_output_sig(id)) *stored = std::move(tuned.sig);
  }

  // The watchers stop before any output does: one left running would count a stopped speaker's
  // stream as gone while its output is still listed.
  meter_thread_.reset();
  xrun_thread_.reset();
  for (const auto& id : running) {
    const auto found = cats.find(id);
    const Cat cat = found == cats.end() ? Cat::Rebuild : found->second;
    if (cat == Cat::Keep) continue;
    for (auto& [input_id, state] : inputs_) {
      auto route = state.routes.extract(id);
      if (!route) continue;
      for (const std::size_t slot : route.mapped()) {
        // A swapped output goes on reading its consumers until its new graph runs.
        if (cat == Cat::Swap) {
          queue_release(input_id, slot, id);
        } else {
          (void)state.bridge.remove(slot);
        }
      }
    }
    if (cat != Cat::Rebuild) continue;
    if (id == dag::MONITOR_ID) {
      monitor_->worker.request_stop();
      monitor_.reset();
    } else if (auto rec = recorders_.find(id); rec != recorders_.end()) {
      rec->second.worker.request_stop();
      recorders_.erase(rec);  // the worker finalizes the file before its thread ends
    } else if (auto sender = wire_senders_.find(id); sender != wire_senders_.end()) {
      sender->second.worker.request_stop();
      wire_senders_.erase(sender);
    } else {
      speakers_.erase(id);
    }
  }

  // The outputs that run on unchanged stay watched; apply_full adds the figures of the others.
  auto kept = [&](std::string_view output) {
    const auto it = cats.find(output == dag::MONITOR_LABEL ? std::string(dag::MONITOR_ID) : std::string(output));
    return it != cats.end() && it->second == Cat::Keep;
  };
  constexpr std::string_view output_label_prefix = "out=";
  std::erase_if(source_metas_, [&](const dag::SourceMeta& m) { return !kept(m.output); });
  std::erase_if(output_metas_, [&](const dag::OutputMeta& m) {
    const std::string_view label = m.label;
    return !kept(label.starts_with(output_label_prefix) ? label.substr(output_label_prefix.size()) : label);
  });

  // Inputs whose description changed, or that the graph no longer has, stop; a restarted one
  // gets a new bridge, so no release queued for the old one may reach it.
  const auto next_specs = input_specs(next);
  const auto previous_specs = graph_ ? input_specs(*graph_) : NodeMap<const graph::InputSpec*>{};
  std::vector<std::string> to_stop;
  for (const auto& [id, state] : inputs_) {
    const auto now = next_specs.find(id);
    const auto before = previous_specs.find(id);
    if (now == next_specs.end() || before == previous_specs.end() || !(*now->second == *before->second) ||
        ended_inputs.contains(id)) {
      to_stop.push_back(id);
    }
  }
  for (const auto& id : to_stop) {
    inputs_.erase(id);
    meters_.erase(id);
    std::erase_if(pending_releases_, [&](const PendingRelease& entry) { return entry.input == id; });
  }

  // What the removals above detached comes back through the return rings; free it now rather
  // than at the input's next edit.
  drain_bridges();

  if (auto applied = apply_full(next, app, recompile); !applied) {
    teardown();
    graph_.reset();
    return applied;
  }
  graph_ = std::move(next);
  return {};
}

}  // namespace tavrin::audio::pipeline
