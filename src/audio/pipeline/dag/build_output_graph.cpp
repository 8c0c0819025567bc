/*
 * Compiles the part of a validated graph that feeds one output, or its meters when no output is
 * given, into a flat list of nodes with every source ahead of its users. The needed nodes are
 * found by walking the edges backward and then put in topological order. Each id becomes a node
 * through one shared CompileContext, where later nodes look up the index, latency and width of
 * their sources. Where signals of unequal latency meet, the earlier ones get delay lines. The
 * output itself becomes a wire sink or a set of terminal edges, and the scratch buffer and
 * metadata follow.
 */
#include "audio/pipeline/dag/build_output_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "audio/effects/instantiate_effect.h"
#include "audio/pipeline/dag/compile_context.h"
#include "audio/pipeline/dag/reachability.h"

namespace tavrin::audio::pipeline::dag {

namespace {

using detail::CompileContext;
using detail::Result;
using Effect = graph::EffectSpec;
using Output = graph::OutputSpec;

error::AppError internal(std::string text) { return error::AppError::validation(fmt::format("internal: {}", text)); }

// Channels a source handle needs of the node it leaves: N for "chN", N + 1 for "stN".
std::size_t width_needed(const std::optional<std::string>& handle) {
  // The route's first channel counts from zero: "ch3" has first 2 and needs 3 channels, "st3" has
  // first 2 and needs 4. A handle that names no route asks for nothing.
  const std::optional<ChannelRoute> route = target_route(handle);
  if (!route) return 0;
  return route->first + (route->kind == ChannelRoute::Kind::Stereo ? 2 : 1);  // wraps like the route
}

// An edge together with the index of its already compiled source. The pointer goes into the
// graph's edge list, which must stay unchanged while it is held.
struct EdgeRef {
  const graph::ValidEdge* edge;
  std::size_t source_index;
};

// Kahn's algorithm: the ready list starts sorted and is used as a stack, newly freed ids going
// on top, so the order is fixed by the ids and the edge order alone.
std::optional<std::vector<std::string_view>> topological_order(const graph::ValidGraph& graph, const IdSet& reach) {
  std::unordered_map<std::string_view, std::size_t> in_degree;
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  // Every reached id gets an entry, so that nodes without incoming edges are found below. The keys
  // are views into the id set, and the returned order holds such views too, so the set must
  // outlive it.
  for (const std::string& id : reach) in_degree.emplace(id, 0);
  for (const graph::ValidEdge& edge : graph.edges) {
    if (!reach.contains(edge.from) || !reach.contains(edge.to)) continue;
    // Parallel edges between the same two nodes count once each here and in the successor list, so
    // the countdown below still ends at zero.
    ++in_degree[edge.to];
    successors[edge.from].push_back(edge.to);
  }
  std::vector<std::string_view> ready;
  for (const auto& [id, degree] : in_degree)
    if (degree == 0) ready.push_back(id);
  // The map yields its ids in no fixed order; without the sort the result could differ from run to
  // run.
  std::sort(ready.begin(), ready.end());

  std::vector<std::string_view> order;
  order.reserve(reach.size());
  while (!ready.empty()) {
    const std::string_view id = ready.back();
    ready.pop_back();
    order.push_back(id);
    if (auto it = successors.find(id); it != successors.end()) {
      for (std::string_view to : it->second)
        if (--in_degree[to] == 0) ready.push_back(to);
    }
  }
  // Nodes on a cycle never get down to zero incoming edges, nor do those behind them, so a short
  // order means the graph cannot be sorted.
  if (order.size() < reach.size()) return std::nullopt;
  return order;
}

// Delay lines that hold every edge back to its slowest sibling; returns that latency.
template <typename Edges>
std::size_t compensate(CompileContext& ctx, Edges& edges) {
  // With sources at latencies 0 and 256, the first edge gets a delay of 256 frames, the second
  // gets none, and 256 is returned. An empty list returns 0.
  std::size_t slowest = 0;
  for (const auto& edge : edges) slowest = std::max(slowest, ctx.latency[edge.source_index]);
  for (auto& edge : edges) {
    const std::size_t own = ctx.latency[edge.source_index];
    if (own == slowest) continue;
    // The line has to hold as many channels as the edge carries, which depends on the port it
    // leaves the source by.
    const std::size_t width = edge_channels<DagNode>(ctx.nodes(), ctx.node_channels, edge.source_index, edge.from_port);
    edge.delay = DelayLine::make(slowest - own, width);
  }
  return slowest;
}

IncomingEdge incoming(const CompileContext& ctx, const EdgeRef& ref) {
  const graph::ValidEdge& edge = *ref.edge;
  IncomingEdge in;
  in.from_port = edge.from_port;
  in.to_port = edge.to_port;
  in.source_index = ref.source_index;
  // Looks into the compiled source node, so that node must have been appended already; the
  // topological order sees to that.
  if (edge.from_port) in.source_port = find_port(ctx.result.graph.nodes[ref.source_index], *edge.from_port);
  in.target_route = target_route(edge.to_port);
  return in;
}

// Builds the node for one effect: sorts its incoming edges into signal and sidechain, settles the
// width, instantiates the processors, aligns the inputs in time and appends the result. The steps
// depend on that order, since the width decides the number of instances and the size of every
// buffer.
Result add_effect(CompileContext& ctx, const graph::ValidEffect& effect) {
  const std::string_view id = effect.id;
  std::vector<EdgeRef> normal;
  std::vector<EdgeRef> sidechain;
  if (auto it = ctx.edges_to.find(id); it != ctx.edges_to.end()) {
    for (std::size_t e : it->second) {
      const graph::ValidEdge& edge = ctx.graph.edges[e];
      const auto from = ctx.node_index.find(edge.from);
      // Two cases look alike here. A source outside the reached set is simply skipped; one inside
      // it should have been built before this node, so its absence is an internal error.
      if (from == ctx.node_index.end()) {
        if (ctx.reach_has(edge.from))
          return std::unexpected(internal(fmt::format("edge into {} from {} without a node", id, edge.from)));
        continue;  // does not feed this output
      }
      (edge.kind == graph::EdgeKind::Sidechain ? sidechain : normal).push_back(EdgeRef{&edge, from->second});
    }
  }

  // Without a signal input the node defaults to stereo. Otherwise the width grows to the widest
  // source or the highest channel a handle names: a mono source routed to "st3" gives 4. Sidechain
  // edges do not widen the node.
  std::size_t width = normal.empty() ? 2 : 0;
  for (const EdgeRef& ref : normal) {
    width =
        std::max(width, edge_channels<DagNode>(ctx.nodes(), ctx.node_channels, ref.source_index, ref.edge->from_port));
    width = std::max(width, width_needed(ref.edge->to_port));
  }
  // Handles on outgoing edges count too, even on edges that lead outside the reached set, so that
  // the channel they pick exists.
  if (auto it = ctx.edges_from.find(id); it != ctx.edges_from.end()) {
    for (std::size_t e : it->second) width = std::max(width, width_needed(ctx.graph.edges[e].from_port));
  }
  const std::size_t channels = std::max<std::size_t>(1, width);
  // Handles can ask for arbitrarily high channels, so the limit is applied before anything is
  // sized by the width.
  if (channels > MAX_NODE_CHANNELS)
    return std::unexpected(error::AppError::validation(
        fmt::format("node {} would carry {} channels; at most {} are supported", id, channels, MAX_NODE_CHANNELS)));
  if (!effects::runtime_supports(effect.spec))
    return std::unexpected(error::AppError::validation(fmt::format("no processor for this effect kind (node {})", id)));

  effects::InstantiatedEffect primary = effects::instantiate_effect(
      effect.spec, id, ctx.sample_rate, ctx.realtime, true, static_cast<std::uint32_t>(channels), ctx.registry);
  CompiledOutput& out = ctx.result;
  // Control, bypass flag and meters are registered from this first instance alone; the further
  // ones below contribute only their processor.
  if (primary.control) out.effect_controls.emplace_back(std::string(id), std::move(*primary.control));
  // The bypass is copied here and moved into the node further down, so this line has to stay ahead
  // of that move.
  if (primary.bypass_created) out.bypass_flags.emplace_back(std::string(id), primary.bypass);
  if (primary.meter) out.meters.push_back(std::move(*primary.meter));
  if (primary.lufs) out.lufs_meters.push_back(std::move(*primary.lufs));
  if (primary.gr) out.gr_meters.push_back(std::move(*primary.gr));
  if (primary.waveform) out.waveforms.push_back(std::move(*primary.waveform));

  // These effects take the whole block in one instance, whatever its width. The others run one
  // instance per channel pair.
  const bool multichannel = primary.full_width || std::holds_alternative<Effect::LevelMeter>(effect.spec.variant) ||
                            std::holds_alternative<Effect::Waveform>(effect.spec.variant) ||
                            std::holds_alternative<Effect::Spectrum>(effect.spec.variant);
  DagNode::Effect node;
  node.effects.push_back(std::move(primary.effect));
  if (!multichannel) {
    // The bound is half the channels rounded up, and the first instance exists already: 5 channels
    // make 3 instances, so two are added, while mono and stereo add none.
    for (std::size_t p = 1; p < channels - channels / 2; ++p)
      node.effects.push_back(
          effects::instantiate_effect(effect.spec, id, ctx.sample_rate, ctx.realtime, false, 2, ctx.registry).effect);
  }
  for (const EdgeRef& ref : normal) node.inputs.push_back(incoming(ctx, ref));
  for (const EdgeRef& ref : sidechain) node.sidechain_inputs.push_back(incoming(ctx, ref));
  // One latency for both lists: the sidechain stays aligned with the signal it keys.
  std::vector<IncomingEdge*> all;
  // Pointers into the two vectors, which must not grow while these are in use.
  for (IncomingEdge& e : node.inputs) all.push_back(&e);
  for (IncomingEdge& e : node.sidechain_inputs) all.push_back(&e);
  // compensate handles a single list, so the same step is spelled out across both. With the signal
  // at 0 and the sidechain at 512 frames, the signal is held back by 512.
  std::size_t slowest = 0;
  for (const IncomingEdge* e : all) slowest = std::max(slowest, ctx.latency[e->source_index]);
  for (IncomingEdge* e : all) {
    const std::size_t own = ctx.latency[e->source_index];
    if (own != slowest)
      e->delay = DelayLine::make(slowest - own,
                                 edge_channels<DagNode>(ctx.nodes(), ctx.node_channels, e->source_index, e->from_port));
  }

  node.block.assign(channels * BLOCK_FRAMES, 0.0f);
  // The per-pair scratch is only walked when one instance runs per stereo pair of a wider block.
  if (channels != 2 && !multichannel) {
    node.pair_scratch.assign(2 * BLOCK_FRAMES, 0.0f);
    if (!sidechain.empty()) node.sidechain_pair_scratch.assign(2 * BLOCK_FRAMES, 0.0f);
  }
  node.ports = ctx.channel_ports(id);
  if (!sidechain.empty()) node.sidechain.emplace(channels * BLOCK_FRAMES, 0.0f);
  node.bypassed = std::move(primary.bypass);
  node.multichannel = multichannel;
  node.id = std::string(id);
  // The flags are set from the registry's sets by id. Of these, inserted and departing are read
  // again in build_output_graph to size the fade buffer.
  node.kept = ctx.registry.kept.contains(id);
  node.inserted = ctx.registry.inserted.contains(id);
  node.departing = ctx.registry.departing.contains(id);
  node.replaced = ctx.registry.replaced.contains(id);
  node.replacing = ctx.registry.replacing.contains(id);

  // Taken before the append, when the node count is the index the new node will get.
  const std::size_t index = ctx.nodes().size();
  ctx.result.cut_points[std::string(id)] = CutPoint{index, channels};
  // The latency downstream nodes see is that of the aligned inputs plus the effect's own: 256 and
  // 64 make 320. The id is a view of the graph's string, not of node.id, so it survives the move.
  ctx.append(DagNode{std::move(node)}, slowest + primary.latency_frames, channels, id);
  return {};
}

// Builds the node that ends a network output, with one mono port and one sample ring per channel.
// The producers stay in the sink and the consumers go to the sender.
Result add_wire_sink(CompileContext& ctx, const Output& spec) {
  DagNode::WireSink sink;
  if (auto it = ctx.edges_to.find(*ctx.output_id); it != ctx.edges_to.end()) {
    for (std::size_t e : it->second) {
      const graph::ValidEdge& edge = ctx.graph.edges[e];
      const auto from = ctx.node_index.find(edge.from);
      if (from == ctx.node_index.end()) {
        if (ctx.reach_has(edge.from))
          return std::unexpected(
              internal(fmt::format("edge into {} from {} without a node", *ctx.output_id, edge.from)));
        continue;
      }
      sink.inputs.push_back(incoming(ctx, EdgeRef{&edge, from->second}));
    }
  }
  const std::size_t slowest = compensate(ctx, sink.inputs);

  // An output type without a channels field counts as mono.
  const std::uint32_t wanted = std::visit(
      [](const auto& s) -> std::uint32_t {
        if constexpr (requires { s.channels; })
          return static_cast<std::uint32_t>(s.channels);
        else
          return 1;
      },
      spec.variant);
  // Zero becomes one channel and 400 becomes 255, so there is always at least one port.
  const std::size_t n = std::clamp<std::uint32_t>(wanted, 1, 255);
  std::vector<streams::SampleConsumer> send;
  // Ports, producers and consumers are pushed in step, so the same index means the same channel in
  // all three.
  for (std::size_t k = 1; k <= n; ++k) {
    sink.ports.push_back(Port::make(fmt::format("ch{}", k)));
    auto [producer, consumer] = streams::sample_ring(SEND_RING_SAMPLES);
    sink.producers.push_back(std::move(producer));
    send.push_back(std::move(consumer));
  }
  for (IncomingEdge& in : sink.inputs) {
    // In a wire sink a handle names a port, not a channel route inside a wider block, so the route
    // that incoming() worked out is dropped.
    in.target_route.reset();
    // An edge without a handle feeds the sink as a whole instead of one port.
    if (!in.to_port || in.to_port->empty()) {
      in.main_input = true;
      continue;
    }
    for (std::size_t k = 0; k < sink.ports.size(); ++k)
      if (sink.ports[k].handle == *in.to_port) in.target_port = k;
  }

  Result handed;
  if (const auto* net = std::get_if<Output::NetSender>(&spec.variant)) {
    handed = ctx.net.net_sender(*net, std::move(send));
  } else {
    // The caller passes only these two output kinds; std::get would throw on any other.
    handed = ctx.net.webrtc_sender(std::get<Output::WebRtc>(spec.variant), std::move(send), ctx.sample_rate);
  }
  // The sink is appended only after the sender has accepted its consumers, so a failure leaves no
  // sink in the node list.
  if (!handed) return handed;
  // Pushed directly and not through ctx.append: it is the last node, and no later one looks up its
  // index, latency or width.
  ctx.result.graph.nodes.push_back(DagNode{std::move(sink)});
  ctx.result.graph.latency_frames = static_cast<std::uint32_t>(slowest);
  return {};
}

// Ends an output that has no wire sink: instead of a further node, each edge into it becomes a
// terminal that remembers its source, port and channel route. The terminals are aligned with each
// other like the inputs of an effect.
void add_terminals(CompileContext& ctx) {
  std::vector<TerminalEdge>& terminals = ctx.result.graph.terminals;
  if (auto it = ctx.edges_to.find(*ctx.output_id); it != ctx.edges_to.end()) {
    for (std::size_t e : it->second) {
      const graph::ValidEdge& edge = ctx.graph.edges[e];
      const auto from = ctx.node_index.find(edge.from);
      if (from == ctx.node_index.end()) continue;
      TerminalEdge terminal;
      terminal.route = target_route(edge.to_port);
      terminal.from_port = edge.from_port;
      terminal.source_index = from->second;
      if (edge.from_port) terminal.source_port = find_port(ctx.result.graph.nodes[from->second], *edge.from_port);
      terminals.push_back(std::move(terminal));
    }
  }
  compensate(ctx, terminals);
  std::size_t latency = 0;
  for (std::size_t l : ctx.latency) latency = std::max(latency, l);
  ctx.result.graph.latency_frames = static_cast<std::uint32_t>(latency);
}

}  // namespace

std::expected<CompiledOutput, error::AppError> build_output_graph(
    std::optional<std::string_view> output_id, std::uint32_t sample_rate, bool realtime, const graph::ValidGraph& graph,
    const NodeMap<std::uint32_t>& input_rates, const NodeMap<std::size_t>& input_channels, Feeds& feeds,
    effects::EffectRegistry& registry, const InputControls& input_controls, NodeMap<CutTap> cut_taps,
    NetNeighbours& net, clock::TimeSource& time) {
  CompileContext ctx{.output_id = output_id,
                     .output_label = output_id ? std::string(*output_id) : std::string(MONITOR_LABEL),
                     .sample_rate = sample_rate,
                     .realtime = realtime,
                     .graph = graph,
                     .input_rates = input_rates,
                     .input_channels = input_channels,
                     .feeds = feeds,
                     .registry = registry,
                     .controls = input_controls,
                     .net = net,
                     .time = time,
                     .edges_from = {},
                     .edges_to = {},
                     .reach = {},
                     .result = {},
                     .node_index = {},
                     .latency = {},
                     .node_channels = {}};
  // Lists hold indices in the graph's edge order, which also fixes the order in which a node's
  // inputs are added.
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    ctx.edges_from[graph.edges[e].from].push_back(e);
    ctx.edges_to[graph.edges[e].to].push_back(e);
  }

  IdSet stop;
  // The backward walk ends at a tapped node, since the tap takes the place of whatever fed it.
  for (const auto& [id, tap] : cut_taps) stop.insert(id);
  std::vector<std::string> start;
  if (output_id) {
    // The walk starts from the output's direct sources, not from the output, so the output gets no
    // node in the loop below.
    if (auto it = ctx.edges_to.find(*output_id); it != ctx.edges_to.end())
      for (std::size_t e : it->second) start.push_back(graph.edges[e].from);
  } else {
    // Without an output, the meters are the nodes whose results are wanted, so they are where the
    // walk begins.
    for (const graph::ValidEffect& effect : graph.effects)
      if (is_meter(effect.spec)) start.push_back(effect.id);
  }
  ctx.reach = reachable_backward_from(start, graph.edges, stop);

  // The order holds views into ctx.reach, which therefore must not change until the loop below is
  // done.
  const auto order = topological_order(graph, ctx.reach);
  if (!order)
    return std::unexpected(error::AppError::validation(
        fmt::format("internal: topo sort failed for output {}", output_id ? *output_id : "<monitor>")));

  // One node per ordered id and the wire sink at most.
  ctx.result.graph.nodes.reserve(order->size() + 1);
  ctx.node_index.reserve(order->size());
  ctx.latency.reserve(order->size());
  ctx.node_channels.reserve(order->size());

  std::unordered_map<std::string_view, const graph::ValidInput*> inputs;
  for (const graph::ValidInput& input : graph.inputs) inputs.emplace(input.id, &input);
  std::unordered_map<std::string_view, const graph::ValidEffect*> effect_nodes;
  for (const graph::ValidEffect& effect : graph.effects) effect_nodes.emplace(effect.id, &effect);

  for (std::string_view id : *order) {
    // Starts out as success, so an id that matches none of the three cases yields no node and no
    // error here. An effect or wire sink fed by it reports the gap.
    Result built;
    // Checked first, because the tapped id may also be an effect or input of the graph; the tap
    // then supplies its signal and the node is not built anew.
    if (auto tap = cut_taps.find(id); tap != cut_taps.end()) {
      CutTap taken = std::move(tap->second);
      cut_taps.erase(tap);
      built = detail::add_cut_tap_source(ctx, id, std::move(taken));
    } else if (auto input = inputs.find(id); input != inputs.end()) {
      using In = graph::InputSpec;
      const auto& variant = input->second->spec.variant;
      const bool receiver = std::holds_alternative<In::Tts>(variant) ||
                            std::holds_alternative<In::NetReceiver>(variant) ||
                            std::holds_alternative<In::WebRtc>(variant);
      built = receiver ? detail::add_receiver(ctx, *input->second) : detail::add_capture_source(ctx, *input->second);
    } else if (auto effect = effect_nodes.find(id); effect != effect_nodes.end()) {
      built = add_effect(ctx, *effect->second);
    }
    // The first failure ends the whole compile, and the nodes built so far are dropped with the
    // context.
    if (!built) return std::unexpected(built.error());
  }

  if (output_id) {
    const graph::ValidOutput* output = nullptr;
    for (const graph::ValidOutput& o : graph.outputs)
      if (o.id == *output_id) output = &o;
    // An id not found among the outputs leaves the pointer null and takes the terminal path.
    const bool wire = output && (std::holds_alternative<Output::NetSender>(output->spec.variant) ||
                                 std::holds_alternative<Output::WebRtc>(output->spec.variant));
    if (wire) {
      if (Result sunk = add_wire_sink(ctx, output->spec); !sunk) return std::unexpected(sunk.error());
    } else {
      add_terminals(ctx);
    }
  } else {
    std::size_t latency = 0;
    for (std::size_t l : ctx.latency) latency = std::max(latency, l);
    ctx.result.graph.latency_frames = static_cast<std::uint32_t>(latency);
  }

  OutputGraph& built = ctx.result.graph;
  // One buffer serves all fading effects, so it takes the size of the widest: with 2 and 6
  // channels it holds 6 blocks. It stays empty when no effect is inserted or departing.
  std::size_t widest_fading = 0;
  for (const DagNode& node : built.nodes) {
    const auto* effect = std::get_if<DagNode::Effect>(&node.kind);
    if (effect != nullptr && (effect->inserted || effect->departing))
      widest_fading = std::max(widest_fading, effect->block.size());
  }
  built.fade_scratch.assign(widest_fading, 0.0f);
  built.sample_rate = sample_rate;
  built.channels = 2;
  built.time = &time;
  ctx.result.meta = OutputMeta{.label = output_id ? fmt::format("out={}", *output_id) : std::string(MONITOR_LABEL),
                               .block_counter = built.block_counter,
                               .channels = 2,
                               .speaker_io = std::nullopt,
                               .sample_rate = sample_rate,
                               .offloaded_plugins = {}};
  for (const auto& [id, index] : ctx.node_index) {
    const auto* effect = std::get_if<DagNode::Effect>(&built.nodes[index].kind);
    if (effect == nullptr) continue;
    // A node with several instances adds one entry for each that is offloaded, all under the same
    // node id.
    for (const effects::RuntimeEffect& instance : effect->effects) {
      const auto* hosted = std::get_if<plugins::host_api::HostedEffect>(&instance.variant());
      if (hosted == nullptr || !hosted->offloaded()) continue;
      ctx.result.meta.offloaded_plugins.push_back(OffloadedPlugin{
          .node_id = std::string(id), .starved_samples = hosted->starved_samples(), .channels = hosted->channels()});
    }
  }
  // A member is not moved implicitly on return, so without the move the result would have to be
  // copied.
  return std::move(ctx.result);
}

// Follows the order of the graph's inputs, not that of the set, and ignores ids that belong to
// other kinds of node.
std::vector<std::string> inputs_feeding_output(const graph::ValidGraph& graph,
                                               const std::unordered_set<std::string>& ids) {
  std::vector<std::string> found;
  for (const graph::ValidInput& input : graph.inputs)
    if (ids.contains(input.id)) found.push_back(input.id);
  return found;
}

}  // namespace tavrin::audio::pipeline::dag
