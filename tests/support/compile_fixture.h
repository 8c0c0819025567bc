/*
 * Builds small graphs for compiler tests from one-line helpers and compiles them against a network
 * that lives in memory. Tables holds what one compilation reads and writes and passes it to
 * build_output_graph together with its FakeNet, which answers the requests for receivers and
 * senders. A receiver's channels come from the keys set with channels(), so set them before the
 * first receiver of that node is requested. Feeds exist only after that request; the test then
 * pushes samples into them and reads the rings kept in sent.
 */
#pragma once

// For tests only: small validated graphs written inline, and a network side whose receivers read
// rings the test fills and whose senders keep the send rings they were given.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/graph/valid_graph.h"
#include "audio/pipeline/dag/build_output_graph.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/stream_recv/fanout_registry.h"

namespace tavrin::audio::pipeline::dag::testing {

using graph::EdgeKind;
using graph::EffectSpec;
using graph::InputSpec;
using graph::OutputSpec;

// The id is copied, not moved, because the device name is built from it as well: mic("a") names
// the device "dev-a".
inline graph::ValidInput mic(std::string id) { return {id, InputSpec{InputSpec::Microphone{"dev-" + id}}}; }
inline graph::ValidInput audio_file(std::string id, std::string path) {
  return {std::move(id), InputSpec{InputSpec::AudioFile{std::move(path)}}};
}
inline graph::ValidInput lan_receiver(std::string id, std::uint16_t port) {
  return {std::move(id), InputSpec{InputSpec::NetReceiver{port}}};
}
inline graph::ValidInput tts(std::string id) { return {std::move(id), InputSpec{InputSpec::Tts{"event", "de"}}}; }
// The "#recv" suffix is also the key under which FakeNet::webrtc_receiver files its channels. For
// collaborator_in("c"), a test sets and feeds the channels of "c#recv", not of "c".
inline graph::ValidInput collaborator_in(std::string node) {
  return {node + "#recv", InputSpec{InputSpec::WebRtc{node, 64000, graph::OpusApplication::Audio}}};
}

inline graph::ValidOutput speaker(std::string id) { return {id, OutputSpec{OutputSpec::Speaker{"spk-dev"}}}; }
// The id serves twice, as the graph node's id and as the node_id in the spec, which is the name
// FakeNet writes to its log.
inline graph::ValidOutput net_sender(std::string id, std::uint32_t channels) {
  return {id, OutputSpec{OutputSpec::NetSender{
                  id, {}, channels, 64000, graph::NetCodec::PcmF32, graph::OpusApplication::Audio}}};
}

inline graph::ValidEffect gain(std::string id, float db = 0.0f, bool bypassed = false) {
  EffectSpec::Gain g;
  g.gain_db = db;
  g.bypassed = bypassed;
  return {std::move(id), EffectSpec{g}};
}
inline graph::ValidEffect balance(std::string id, float left_db, float right_db) {
  EffectSpec::ChannelBalance b;
  b.left_gain_db = left_db;
  b.right_gain_db = right_db;
  return {std::move(id), EffectSpec{b}};
}
// The release is fixed at 50 ms, so tests vary only the lookahead and the ceiling.
inline graph::ValidEffect limiter(std::string id, float lookahead_ms, float ceiling_db = 0.0f) {
  EffectSpec::Limiter l;
  l.ceiling_db = ceiling_db;
  l.lookahead_ms = lookahead_ms;
  l.release_ms = 50.0f;
  return {std::move(id), EffectSpec{l}};
}
inline graph::ValidEffect declick(std::string id) { return {std::move(id), EffectSpec{EffectSpec::Declick{}}}; }
inline graph::ValidEffect compressor(std::string id) {
  EffectSpec::Compressor c;
  c.threshold_db = -20.0f;
  c.ratio = 4.0f;
  return {std::move(id), EffectSpec{c}};
}
inline graph::ValidEffect level_meter(std::string id) { return {std::move(id), EffectSpec{EffectSpec::LevelMeter{}}}; }
inline graph::ValidEffect lufs_meter(std::string id) { return {std::move(id), EffectSpec{EffectSpec::LufsMeter{}}}; }

// Ports left out stay nullopt rather than becoming empty strings.
inline graph::ValidEdge edge(std::string from, std::string to, std::optional<std::string> from_port = std::nullopt,
                             std::optional<std::string> to_port = std::nullopt, EdgeKind kind = EdgeKind::Normal) {
  return {std::move(from), std::move(to), std::move(from_port), std::move(to_port), kind};
}

// Receivers read a real fan-out registry per node, whose channels the test pushes into;
// senders keep their rings.
class FakeNet final : public NetNeighbours {
 public:
  struct Calls {
    std::vector<std::string> log;
  };
  // Pushes one packet's worth into a channel, with consecutive sequence numbers.
  struct Feed {
    std::shared_ptr<stream_recv::ChannelFeed> feed;
    // Sequence number of the next packet. It is 16 bits wide, so 65535 is followed by 0.
    std::uint16_t seq = 0;
    std::size_t push(std::span<const float> samples) {
      // One call is one packet, whatever the number of samples: the first push carries 0, the
      // second 1. The return value is the number of samples offered.
      stream_recv::broadcast_push(*feed, seq++, 1, samples);
      return samples.size();
    }
  };

  // The keys a receiver of `node_id` gets, each a channel the test writes through `feed`.
  void channels(std::string node_id, std::vector<std::string> keys) { keys_[std::move(node_id)] = std::move(keys); }
  // Throws std::out_of_range until a receiver of the node has been requested, since consumer()
  // creates the entries, and also for a key that channels() did not name. The reference stays
  // valid as later nodes add feeds, because map entries do not move.
  Feed& feed(const std::string& node_id, const std::string& key) { return feeds_.at({node_id, key}); }

  std::expected<stream_recv::ConsumerHandle, error::AppError> lan_receiver(std::string_view node_id, std::uint16_t port,
                                                                           std::uint32_t, std::uint32_t rate,
                                                                           bool realtime) override {
    // A real-time request for port 5004 by node "n" is logged as "lan n 5004 rt", any other
    // without the " rt". The unnamed argument is ignored: the channels come from channels().
    log.push_back("lan " + std::string(node_id) + " " + std::to_string(port) + (realtime ? " rt" : ""));
    return consumer(std::string(node_id), rate, realtime);
  }
  std::expected<stream_recv::ConsumerHandle, error::AppError> webrtc_receiver(const InputSpec::WebRtc& spec,
                                                                              std::uint32_t rate, bool realtime) override {
    log.push_back("webrtc " + spec.node_id);
    return consumer(spec.node_id + "#recv", rate, realtime);
  }
  std::expected<stream_recv::ConsumerHandle, error::AppError> tts_receiver(const InputSpec::Tts& spec, std::uint32_t rate,
                                                                           bool realtime) override {
    // Logged before the error is returned, so a test sees the attempt even when it fails. An error
    // set in tts_error is copied out, so every later request fails too until the test resets it.
    log.push_back("tts " + spec.event_id);
    if (tts_error) return std::unexpected(*tts_error);
    // All speech events share the one registry "tts", whatever their event_id, so their channels
    // are set and fed under that name.
    return consumer("tts", rate, realtime);
  }
  std::expected<void, error::AppError> net_sender(const OutputSpec::NetSender& spec,
                                                  std::vector<streams::SampleConsumer> rings) override {
    log.push_back("sender " + spec.node_id + " " + std::to_string(rings.size()));
    // Keeps the consumer ends alive after the call, so the test can read what the graph writes.
    // Each sender, of either kind, replaces the rings of the one before; with several senders only
    // the last one's remain, while the log has them all.
    sent = std::move(rings);
    return {};
  }
  std::expected<void, error::AppError> webrtc_sender(const OutputSpec::WebRtc& spec,
                                                     std::vector<streams::SampleConsumer> rings,
                                                     std::uint32_t rate) override {
    log.push_back("session " + spec.node_id + " " + std::to_string(rings.size()) + " " + std::to_string(rate));
    sent = std::move(rings);
    return {};
  }

  std::vector<std::string> log;
  std::vector<streams::SampleConsumer> sent;
  std::optional<error::AppError> tts_error;

 private:
  stream_recv::ConsumerHandle consumer(const std::string& node_id, std::uint32_t rate, bool realtime) {
    // The first request for a node creates its registry and attaches its channels; later ones
    // register another consumer on the same registry, so both read the same feeds. Calling
    // channels() after that has no effect on the node. A node without keys gets a registry with no
    // channels.
    auto& registry = registries_[node_id];
    if (!registry) {
      registry = stream_recv::FanoutRegistry::network();
      for (const std::string& key : keys_[node_id])
        feeds_.insert_or_assign({node_id, key}, Feed{registry->attach_channel(key, 0)});
    }
    return registry->register_consumer(rate, realtime);
  }

  std::map<std::string, std::shared_ptr<stream_recv::FanoutRegistry>> registries_;
  std::map<std::string, std::vector<std::string>> keys_;
  std::map<std::pair<std::string, std::string>, Feed> feeds_;
};

// The tables of one compilation, empty unless a test fills them.
struct Tables {
  // These maps are handed to the compiler by reference and are not cleared between calls, so a
  // second compile starts with what the first left in them.
  NodeMap<std::uint32_t> rates;
  NodeMap<std::size_t> channels;
  Feeds feeds;
  effects::EffectRegistry registry;
  InputControls controls;
  NodeMap<CutTap> cut_taps;
  FakeNet net;

  std::expected<CompiledOutput, error::AppError> compile(const graph::ValidGraph& g,
                                                         std::optional<std::string_view> out,
                                                         std::uint32_t rate = 48000, bool realtime = true,
                                                         clock::TimeSource& time = clock::real_time()) {
    // cut_taps is given away here, so fill it again before compiling another graph with the same
    // tables.
    return build_output_graph(out, rate, realtime, g, rates, channels, feeds, registry, controls, std::move(cut_taps),
                              net, time);
  }
  // The writing end of the capture ring made for `input` (the last one).
  streams::SampleProducer& feed(std::string_view input) {
    // Searches from the back, so when an input has been compiled more than once the newest ring is
    // found.
    for (auto it = feeds.rbegin(); it != feeds.rend(); ++it)
      if (it->first == input) return it->second;
    throw std::out_of_range("no feed");
  }
};

}  // namespace tavrin::audio::pipeline::dag::testing
