#pragma once

// Compiles the part of a validated graph that feeds one output (or the meters of the monitor
// pseudo-output) into an OutputGraph: the nodes in topological order with every buffer, delay
// line and effect instance allocated, sources for captures, audio files and cut taps, receivers
// for network inputs, and the output's terminal mix or wire sink. Control thread only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio/clock/time_source.h"
#include "audio/effects/effect_registry.h"
#include "audio/effects/level_meter.h"
#include "audio/graph/valid_graph.h"
#include "audio/pipeline/dag/compiled_output.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/streams/atomic_f32.h"
#include "audio/streams/spsc_ring.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::dag {

template <typename V>
using NodeMap = effects::NodeMap<V>;

// Samples a capture or cut-tap ring holds: one second at 48 kHz per channel.
inline constexpr std::size_t RING_SECONDS_SAMPLES = 48000;
// Samples of each send ring of a wire sink.
inline constexpr std::size_t SEND_RING_SAMPLES = 96000;
// Input chunk of a source's resampler, in frames.
inline constexpr std::size_t RESAMPLER_CHUNK_FRAMES = 256;
// The widest block a node may carry; a handle asking for more is refused rather than allocated.
inline constexpr std::size_t MAX_NODE_CHANNELS = 512;

// A cut tap another output's graph feeds: the reading end, that graph's rate and the width.
struct CutTap {
  streams::SampleConsumer ring;
  std::uint32_t sample_rate = 48000;
  std::size_t channels = 2;
};

// The inputs' live controls, by input id.
struct InputControls {
  NodeMap<std::shared_ptr<streams::AtomicF32>> volumes;
  NodeMap<std::shared_ptr<std::atomic<bool>>> paused;
  NodeMap<std::shared_ptr<std::atomic<std::uint64_t>>> resets;
  NodeMap<effects::level_meter::MeterHandle> meters;
};

// (input id, writing end of the new capture ring), one per capture or file source compiled.
using Feeds = std::vector<std::pair<std::string, streams::SampleProducer>>;

// Compiles the graph of `output_id`, or of the monitor when none. `realtime` is false exactly
// for file recordings: it enables the sources' queue trimming and goes to the effect factory.
// `cut_taps` are taken over (unused ones dropped). Capture rings are appended to `feeds` as they
// are made, and stay there when a later step fails.
// Errors: "internal: topo sort failed for output {}" and "input {} has no SR" (validation),
// a resampler's or a network source's error unchanged, and validation errors for a node wider
// than MAX_NODE_CHANNELS or of an effect kind without a processor.
std::expected<CompiledOutput, error::AppError> build_output_graph(
    std::optional<std::string_view> output_id, std::uint32_t sample_rate, bool realtime, const graph::ValidGraph& graph,
    const NodeMap<std::uint32_t>& input_rates, const NodeMap<std::size_t>& input_channels, Feeds& feeds,
    effects::EffectRegistry& registry, const InputControls& input_controls, NodeMap<CutTap> cut_taps,
    NetNeighbours& net = network(), clock::TimeSource& time = clock::real_time());

// The ids of the graph's inputs, in input order, that are in `ids`.
std::vector<std::string> inputs_feeding_output(const graph::ValidGraph& graph,
                                               const std::unordered_set<std::string>& ids);

}  // namespace tavrin::audio::pipeline::dag
