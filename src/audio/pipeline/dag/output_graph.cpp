#include "audio/pipeline/dag/output_graph.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "audio/health/health.h"
#include "audio/pipeline/dag/add_mapped.h"
#include "audio/streams/bulk_push_counted.h"

namespace tavrin::audio::pipeline::dag {

namespace {

// The samples one edge carries this block: the source's port or block, through the edge's
// delay line.
template <typename Edge>
std::span<const float> edge_input(std::span<const DagNode> nodes, Edge& edge) noexcept {
  const DagNode& source = nodes[edge.source_index];
  std::span<const float> input =
      edge.source_port ? std::span<const float>(node_ports(source)[*edge.source_port].buffer) : node_block(source);
  if (edge.delay) input = edge.delay->apply(input);
  return input;
}

void mix_routed(std::span<const float> input, const std::optional<ChannelRoute>& route, std::span<float> dst) noexcept {
  if (!route) {
    add_mapped(input, dst);
  } else if (route->kind == ChannelRoute::Kind::Mono) {
    add_mono_to_channel(input, dst, route->first);
  } else {
    add_from_channel(input, dst, route->first);
  }
}

void receiver_step(DagNode::Receiver& node) noexcept {
  node.receiver.mix_block(node.block);
  const std::size_t n = std::min(node.ports.size(), node.port_keys.size());
  for (std::size_t k = 0; k < n; ++k) {
    std::span<float> buffer(node.ports[k].buffer);
    std::visit(
        [&](const auto& key) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(key)>, TapKey::Prefix>) {
            node.receiver.prefix_mix(key.prefix, buffer);
          } else {
            node.receiver.channel(key.key, buffer);
          }
        },
        node.port_keys[k].variant);
  }
}

// Channels 2p and 2p + 1 of `block` (C wide) into a stereo pair; a missing right channel reads 0.
void copy_pair_out(std::span<const float> block, std::size_t c, std::size_t p, std::span<float> pair) noexcept {
  const std::size_t left = 2 * p;
  const bool has_right = left + 1 < c;
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    pair[2 * f] = block[f * c + left];
    pair[2 * f + 1] = has_right ? block[f * c + left + 1] : 0.0f;
  }
}

void copy_pair_back(std::span<const float> pair, std::size_t c, std::size_t p, std::span<float> block) noexcept {
  const std::size_t left = 2 * p;
  const bool has_right = left + 1 < c;
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    block[f * c + left] = pair[2 * f];
    if (has_right) block[f * c + left + 1] = pair[2 * f + 1];
  }
}

// The weight of frame f of a fade over one block, as a gain ramp moves: the first frame one
// step along, the last at 1.
float fade_weight(std::size_t f) noexcept {
  return static_cast<float>(f + 1) * (1.0f / static_cast<float>(BLOCK_FRAMES));
}

// Keeps the node's input in `dry` and lets the block its instances process rise from silence.
void begin_fade_in(std::span<float> block, std::span<float> dry, std::size_t c) noexcept {
  std::copy(block.begin(), block.end(), dry.begin());
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    const float w = fade_weight(f);
    for (std::size_t k = 0; k < c; ++k) block[f * c + k] *= w;
  }
}

// Adds to what the instances made of the rising block the rest of the node's input, kept in
// `dry`, which passes them by: the sum is the input itself where the instances change nothing,
// and it moves as a gain's ramp moves where they scale it.
void end_fade_in(std::span<float> block, std::span<const float> dry, std::size_t c) noexcept {
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    const float rest = 1.0f - fade_weight(f);
    for (std::size_t k = 0; k < c; ++k) block[f * c + k] += rest * dry[f * c + k];
  }
}

// Crossfades the block from what the instances made of the node's input to that input, kept
// in `dry`, or to silence when `dry` is empty.
void fade_out(std::span<float> block, std::span<const float> dry, std::size_t c) noexcept {
  for (std::size_t f = 0; f < BLOCK_FRAMES; ++f) {
    const float w = fade_weight(f);
    for (std::size_t k = 0; k < c; ++k) {
      float& s = block[f * c + k];
      s += w * ((dry.empty() ? 0.0f : dry[f * c + k]) - s);
    }
  }
}

// Runs the node's instances on its block in place: the one instance on the whole block, or
// one per stereo pair.
void process_effects(DagNode::Effect& node, std::size_t c) noexcept {
  std::optional<std::span<const float>> sidechain;
  if (node.sidechain) sidechain = std::span<const float>(*node.sidechain);
  if (c == 2 || node.multichannel) {
    node.effects.front().process_with_sidechain(node.block, sidechain);
    return;
  }
  std::optional<std::span<const float>> pair_sidechain;
  if (node.sidechain) pair_sidechain = std::span<const float>(node.sidechain_pair_scratch);
  for (std::size_t p = 0; p < node.effects.size(); ++p) {
    copy_pair_out(node.block, c, p, node.pair_scratch);
    if (node.sidechain) copy_pair_out(*node.sidechain, c, p, node.sidechain_pair_scratch);
    node.effects[p].process_with_sidechain(node.pair_scratch, pair_sidechain);
    copy_pair_back(node.pair_scratch, c, p, node.block);
  }
}

void effect_step(std::span<DagNode> nodes, DagNode::Effect& node, std::span<float> fade_scratch) noexcept {
  std::fill(node.block.begin(), node.block.end(), 0.0f);
  for (IncomingEdge& edge : node.inputs)
    mix_routed(edge_input<IncomingEdge>(nodes, edge), edge.target_route, node.block);
  if (node.sidechain) {
    std::fill(node.sidechain->begin(), node.sidechain->end(), 0.0f);
    for (IncomingEdge& edge : node.sidechain_inputs) add_mapped(edge_input<IncomingEdge>(nodes, edge), *node.sidechain);
  }

  const std::size_t c = node.block.size() / BLOCK_FRAMES;
  const bool room = fade_scratch.size() >= node.block.size();
  const bool fading = std::exchange(node.fading_in, false) && room;
  const bool last = std::exchange(node.fading_out, false) && room;
  const std::span<float> dry = fade_scratch.first(fading || last ? node.block.size() : 0);
  if (node.departing && !last) {
    // Past its last block a departing node passes its input on, or silence where another node
    // took its place.
    if (node.replaced) std::fill(node.block.begin(), node.block.end(), 0.0f);
  } else {
    if (fading) begin_fade_in(node.block, dry, c);
    if (last) std::copy(node.block.begin(), node.block.end(), dry.begin());
    if (!node.bypassed->load(std::memory_order_relaxed)) process_effects(node, c);
    // A node taking another's place comes in from silence: the other fades out beside it.
    if (fading && !node.replacing) end_fade_in(node.block, dry, c);
    if (last) fade_out(node.block, node.replaced ? std::span<const float>() : dry, c);
  }

  fill_ports(node.ports, node.block, c, false);
  for (streams::SampleProducer& tap : node.taps)
    streams::bulk_push_counted(tap, node.block, c, health::TAP_RING_OVERRUN_SAMPLES);
}

void wire_sink_step(std::span<DagNode> nodes, DagNode::WireSink& node) noexcept {
  for (Port& port : node.ports) std::fill(port.buffer.begin(), port.buffer.end(), 0.0f);
  for (IncomingEdge& edge : node.inputs) {
    const std::span<const float> input = edge_input<IncomingEdge>(nodes, edge);  // the delay advances regardless
    if (edge.target_port) {
      add_mapped(input, node.ports[*edge.target_port].buffer);
    } else if (edge.main_input) {
      add_mapped_to_ports(input, node.ports);
    }
  }
  const std::size_t n = std::min(node.ports.size(), node.producers.size());
  for (std::size_t k = 0; k < n; ++k)
    streams::bulk_push_counted(node.producers[k], node.ports[k].buffer, 1, health::TAP_RING_OVERRUN_SAMPLES);
}

}  // namespace

void OutputGraph::process_block(std::span<float> out) noexcept {
  block_counter->fetch_add(1, std::memory_order_relaxed);
  const clock::Instant now = time->now();

  for (DagNode& node : nodes) {
    if (auto* source = std::get_if<DagNode::Source>(&node.kind)) {
      source->state.step(now);
    } else if (auto* receiver = std::get_if<DagNode::Receiver>(&node.kind)) {
      receiver_step(*receiver);
    }
  }

  // An edge only ever names an earlier node, so the nodes before i are complete for this block.
  const std::span<DagNode> all(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (auto* effect = std::get_if<DagNode::Effect>(&nodes[i].kind)) {
      effect_step(all.first(i), *effect, fade_scratch);
    } else if (auto* sink = std::get_if<DagNode::WireSink>(&nodes[i].kind)) {
      wire_sink_step(all.first(i), *sink);
    }
  }

  std::fill(out.begin(), out.end(), 0.0f);
  for (TerminalEdge& edge : terminals) mix_routed(edge_input<TerminalEdge>(all, edge), edge.route, out);
}

void release_demand_holds(OutputGraph& graph) noexcept {
  for (DagNode& node : graph.nodes)
    if (auto* receiver = std::get_if<DagNode::Receiver>(&node.kind)) receiver->receiver.release_demand();
}

bool ready_to_start(const OutputGraph& graph) noexcept {
  for (const DagNode& node : graph.nodes) {
    const auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr) continue;
    const SourceState& state = source->state;
    if (state.paused && state.paused->load(std::memory_order_relaxed)) continue;
    if (!state.ring.producer_alive()) continue;
    if (state.ring.queued() < state.target) return false;
  }
  return true;
}

namespace {

// The effect node of `id` in `nodes`, searched from `cursor` on and around: two graphs of one
// output mostly list their nodes in the same order, so the search seldom takes more than a step.
DagNode::Effect* find_effect(std::span<DagNode> nodes, const std::string& id, std::size_t& cursor) noexcept {
  const std::size_t n = nodes.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (cursor + k) % n;
    auto* effect = std::get_if<DagNode::Effect>(&nodes[i].kind);
    if (effect == nullptr || effect->id != id) continue;
    cursor = i + 1;
    return effect;
  }
  return nullptr;
}

void carry_effects(OutputGraph& next, OutputGraph& old) noexcept {
  std::size_t cursor = 0;
  for (DagNode& node : next.nodes) {
    auto* effect = std::get_if<DagNode::Effect>(&node.kind);
    if (effect == nullptr || (!effect->kept && !effect->inserted)) continue;
    DagNode::Effect* was = find_effect(old.nodes, effect->id, cursor);
    // A departing node hands its instances on only to its own departure, swapped in again before
    // it played its last block; past that block it has none left, and a node the document has
    // again comes in afresh.
    if (was != nullptr && was->departing && (!effect->departing || !was->fading_out)) was = nullptr;
    if (was == nullptr) {
      effect->fading_in = effect->inserted;
      continue;
    }
    // Swapped in twice before it played a block, an inserted node still comes in as one.
    effect->fading_in = was->fading_in;
    if (effect->kept && next.sample_rate == old.sample_rate && effect->effects.size() == was->effects.size() &&
        effect->block.size() == was->block.size() && effect->multichannel == was->multichannel) {
      effect->effects.swap(was->effects);  // the fresh instances leave with the old graph
      effect->fading_out = effect->departing;
    }
  }
}

}  // namespace

void carry_over(OutputGraph& next, OutputGraph& old) noexcept {
  carry_effects(next, old);
  for (DagNode& node : next.nodes) {
    auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr || source->state.input.empty()) continue;
    for (DagNode& before : old.nodes) {
      auto* was = std::get_if<DagNode::Source>(&before.kind);
      if (was == nullptr || was->state.input != source->state.input) continue;
      source->state.take_over(was->state);
      break;
    }
  }
}

void drop_live_backlog(OutputGraph& graph) noexcept {
  for (DagNode& node : graph.nodes) {
    if (auto* source = std::get_if<DagNode::Source>(&node.kind); source != nullptr && source->state.live) {
      source->state.drop_backlog();
    }
  }
}

void keep_live_backlog_short(OutputGraph& graph) noexcept {
  for (DagNode& node : graph.nodes) {
    if (auto* source = std::get_if<DagNode::Source>(&node.kind); source != nullptr && source->state.live) {
      (void)source->state.keep_backlog_short();
    }
  }
}

bool sources_backlogged(const OutputGraph& graph) noexcept {
  bool any = false;
  for (const DagNode& node : graph.nodes) {
    if (const auto* source = std::get_if<DagNode::Source>(&node.kind)) {
      // A file reader's queue is its normal state, not a backlog: it refills whatever is taken.
      if (!source->state.live) continue;
      if (source->state.ring.queued() < CATCH_UP_BLOCKS * source->state.target) return false;
      any = true;
    }
  }
  return any;
}

std::uint64_t padded_frames(const OutputGraph& graph) noexcept {
  std::uint64_t frames = 0;
  for (const DagNode& node : graph.nodes) {
    if (const auto* effect = std::get_if<DagNode::Effect>(&node.kind)) {
      // A plugin given up inside its process call: the node's instances (one per stereo pair)
      // went silent together.
      std::uint64_t silenced = 0;
      for (const effects::RuntimeEffect& instance : effect->effects) {
        if (const auto* hosted = std::get_if<plugins::host_api::HostedEffect>(&instance.variant()))
          silenced = std::max(silenced, hosted->silenced_frames());
      }
      frames += silenced;
      continue;
    }
    const auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr || !source->state.stats.padded_samples) continue;
    frames += source->state.stats.padded_samples->load(std::memory_order_relaxed) /
              std::max<std::size_t>(source->state.channels, 1);
  }
  return frames;
}

bool receivers_short(const OutputGraph& graph) noexcept {
  return std::ranges::any_of(graph.nodes, [](const DagNode& node) {
    const auto* receiver = std::get_if<DagNode::Receiver>(&node.kind);
    return receiver != nullptr && receiver->receiver.short_of_audio();
  });
}

bool file_sources_late(const OutputGraph& graph) noexcept {
  bool late = false;
  for (const DagNode& node : graph.nodes) {
    if (std::holds_alternative<DagNode::Receiver>(node.kind)) return false;
    const auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr) continue;
    const SourceState& state = source->state;
    if (state.live) return false;
    if (state.paused && state.paused->load(std::memory_order_relaxed)) continue;
    if (state.reset_generation && state.reset_generation->load(std::memory_order_acquire) != state.seen_generation)
      continue;
    if (!state.ring.producer_alive() || state.ring.at_end()) continue;
    late = late || (state.staging.count() < state.block.size() && state.ring.queued() < state.target);
  }
  return late;
}

bool reads_only_files(const OutputGraph& graph) noexcept {
  bool files = false;
  for (const DagNode& node : graph.nodes) {
    if (std::holds_alternative<DagNode::Receiver>(node.kind)) return false;
    const auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr) continue;
    if (source->state.live) return false;
    files = true;
  }
  return files;
}

std::size_t file_sources_held(const OutputGraph& graph) noexcept {
  std::size_t held = 0;
  for (const DagNode& node : graph.nodes) {
    const auto* source = std::get_if<DagNode::Source>(&node.kind);
    if (source == nullptr || source->state.live) continue;
    held += source->state.ring.queued() + source->state.staging.count();
  }
  return held;
}

}  // namespace tavrin::audio::pipeline::dag
