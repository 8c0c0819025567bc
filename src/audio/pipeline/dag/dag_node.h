#pragma once

// One node of a compiled output graph, with every buffer it touches allocated when compiled.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/effects/effect_registry.h"
#include "audio/effects/runtime_effect.h"
#include "audio/pipeline/dag/incoming_edge.h"
#include "audio/pipeline/dag/port.h"
#include "audio/pipeline/dag/source_state.h"
#include "audio/pipeline/dag/tap_key.h"
#include "audio/stream_recv/channel_receiver.h"
#include "audio/streams/spsc_ring.h"

namespace tavrin::audio::pipeline::dag {

struct DagNode {
  // An input's capture ring or a cut tap.
  struct Source {
    SourceState state;
  };

  // An effect or meter node.
  struct Effect {
    std::vector<effects::RuntimeEffect> effects;  // one, or one per stereo pair
    std::vector<IncomingEdge> inputs;             // normal edges, in graph edge order
    std::vector<IncomingEdge> sidechain_inputs;   // sidechain edges, in graph edge order
    std::vector<float> block;                     // channels x 1024: the node's output
    std::vector<float> pair_scratch;              // one stereo pair; empty unless run pair by pair
    std::vector<float> sidechain_pair_scratch;    // as pair_scratch, and only with a sidechain
    std::vector<Port> ports;
    std::vector<streams::SampleProducer> taps;    // cut taps fed with `block`; filled by the caller
    std::optional<std::vector<float>> sidechain;  // exactly when the node has sidechain edges
    effects::BypassFlag bypassed;
    bool multichannel = false;  // the single instance takes the whole block
    // What happens to the node when its graph replaces a running one (carry_over). The id
    // finds the node's predecessor there. `kept`: the running graph had the node with a record
    // its instances take live, so a predecessor of the same shape hands over its instances, with
    // their delay lines, envelopes and filter memories. `inserted`: the node is new and takes the
    // place of an edge the running graph had; without a predecessor it comes in from its input
    // over its first block.
    // `departing`: the document no longer has the node, which stays in its place to fade out.
    // It processes one more block with the instances it took over, crossfading to its input,
    // and passes its input on from then (at once when it took over none); a `replaced` one
    // fades to silence and stays silent, while the `replacing` node that takes its place comes
    // in from silence.
    std::string id;
    bool kept = false;
    bool inserted = false;
    bool departing = false;
    bool replaced = false;
    bool replacing = false;
    bool fading_in = false;   // the next block comes in from the node's input
    bool fading_out = false;  // the next block is the departing node's last
  };

  // A LAN receiver, WebRTC collaborator or text-to-speech input.
  struct Receiver {
    stream_recv::ChannelReceiver receiver;
    std::vector<float> block;  // 1024 for text-to-speech, 2048 for LAN and WebRTC
    std::vector<Port> ports;
    std::vector<TapKey> port_keys;  // one per port, same order
  };

  // The last node of a network-sender or WebRTC output.
  struct WireSink {
    std::vector<IncomingEdge> inputs;
    std::vector<Port> ports;                         // "ch1" .. "chN", 1024 samples each
    std::vector<streams::SampleProducer> producers;  // port k feeds producer k
  };

  std::variant<Source, Effect, Receiver, WireSink> kind;
};

// What an edge leaving `node` reads: its block (empty for a wire sink) or one of its ports.
std::span<const float> node_block(const DagNode& node) noexcept;
std::span<const Port> node_ports(const DagNode& node) noexcept;
// The index among node_ports of the port of exactly `handle`.
std::optional<std::size_t> find_port(const DagNode& node, std::string_view handle) noexcept;

// For edge_channels.
bool is_wire_sink(const DagNode& node) noexcept;
std::optional<std::size_t> port_samples(const DagNode& node, std::string_view handle) noexcept;
std::size_t block_samples(const DagNode& node) noexcept;

}  // namespace tavrin::audio::pipeline::dag
