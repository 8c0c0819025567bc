/*
 * Builds the nodes that bring audio into an output's graph: cut taps, captured inputs and
 * receivers. The two source builders follow one path: pick a resampler, size the buffers for one
 * output block, fill a SourceState, then record its SourceMeta and append the node. Receivers
 * instead get a handle from ctx.net and a key for each port. Everything lands in the shared
 * CompileContext, where append keeps the per-node tables in step. Ports come from the edges, so
 * edges_from must be filled before the builders run.
 */
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "audio/pipeline/dag/compile_context.h"

namespace tavrin::audio::pipeline::dag::detail {

namespace {

using Input = graph::InputSpec;

// Source frames one output block consumes.
std::size_t frames_per_block(std::uint32_t source_rate, std::uint32_t output_rate) {
  // A rate of 0 counts as 1 to keep the division defined. Rounding up means the count never falls
  // short of a block: 44100 Hz into 48000 Hz needs 940.8 source frames for 1024, so 941.
  const std::uint64_t out = output_rate == 0 ? 1 : output_rate;
  return static_cast<std::size_t>((std::uint64_t{source_rate} * BLOCK_FRAMES + out - 1) / out);
}

std::expected<std::optional<resample::MultiResampler>, error::AppError> resampler_for(std::uint32_t source_rate,
                                                                                      std::uint32_t output_rate,
                                                                                      std::size_t channels) {
  // An empty optional inside a successful result means no resampling is needed; a failed creation
  // is the error side, so callers check both levels.
  if (source_rate == output_rate) return std::optional<resample::MultiResampler>();
  auto made = resample::MultiResampler::create(source_rate, output_rate, RESAMPLER_CHUNK_FRAMES, channels);
  if (!made) return std::unexpected(made.error());
  return std::optional<resample::MultiResampler>(std::move(*made));
}

// Empty but with room, so later appends up to `capacity` elements do not allocate.
std::vector<float> reserved(std::size_t capacity) {
  std::vector<float> v;
  v.reserve(capacity);
  return v;
}

// The parts every source state shares; the caller fills in the rest.
SourceState base_state(std::string name, std::size_t channels, std::size_t frames, clock::Instant now) {
  SourceState state;
  state.name = std::move(name);
  state.pending = reserved(288 * channels + 8);
  state.crossfade = reserved(TRIM_FADE_FRAMES * channels);
  state.block.assign(channels * BLOCK_FRAMES, 0.0f);
  state.last_data = now;
  state.stats = SourceStats::make();
  state.channels = channels;
  // Counted in samples, not frames: 941 stereo frames give 1882.
  state.target = frames * channels;
  return state;
}

std::string kind_name(const Input& spec) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Input::Microphone>)
          return fmt::format("mic:{}", s.device_id);
        else if constexpr (std::is_same_v<T, Input::SystemAudio>)
          return "system-audio";
        else if constexpr (std::is_same_v<T, Input::AppAudio>)
          return fmt::format("app:{}", s.bundle_id);
        else if constexpr (std::is_same_v<T, Input::AudioFile>)
          return fmt::format("file:{}", s.path);
        else
          return {};
      },
      spec.variant);
}

// Returns a copy; for the shared pointers looked up below, the copy still refers to the control's
// own object.
template <typename V>
V find_or(const NodeMap<V>& map, std::string_view id, V fallback) {
  if (auto it = map.find(id); it != map.end()) return it->second;
  return fallback;
}

}  // namespace

void CompileContext::append(DagNode node, std::size_t latency_frames, std::size_t channels, std::string_view id) {
  // The size before the push is the new node's index, which latency and node_channels share
  // because each grows by one here. The key is a view, so the text behind `id` must outlive the
  // use of node_index.
  node_index[id] = result.graph.nodes.size();
  result.graph.nodes.push_back(std::move(node));
  latency.push_back(latency_frames);
  node_channels.push_back(channels);
}

std::vector<std::string> CompileContext::source_handles(std::string_view id) const {
  std::vector<std::string> handles;
  if (auto it = edges_from.find(id); it != edges_from.end()) {
    for (std::size_t e : it->second)
      if (const auto& port = graph.edges[e].from_port) handles.push_back(*port);
  }
  // Sorting brings equal handles together for unique. The order is by text, so "ch10" comes before
  // "ch2".
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

std::vector<Port> CompileContext::channel_ports(std::string_view id) const {
  std::vector<Port> ports;
  // Handles that are no channel route, such as "peer:abc", get no port here. Two spellings of one
  // channel, "ch3" and "ch+3", get one each, since ports are found by exact text.
  for (std::string& handle : source_handles(id))
    if (target_route(handle)) ports.push_back(Port::make(std::move(handle)));
  return ports;
}

Result add_cut_tap_source(CompileContext& ctx, std::string_view id, CutTap tap) {
  // At least one channel, so that no buffer below is sized to nothing.
  const std::size_t channels = std::max<std::size_t>(1, tap.channels);
  auto resampler = resampler_for(tap.sample_rate, ctx.sample_rate, channels);
  if (!resampler) return std::unexpected(resampler.error());
  const std::size_t frames = frames_per_block(tap.sample_rate, ctx.sample_rate);

  SourceState state = base_state(fmt::format("cut:{}", id), channels, frames, ctx.time.now());
  // A resampled tap can produce more than one plain chunk per step.
  const std::size_t chunk =
      *resampler ? std::max((*resampler)->max_output_frames(), RESAMPLER_CHUNK_FRAMES) : RESAMPLER_CHUNK_FRAMES;
  state.chunk_out = reserved(chunk * channels + 8);
  // `id` is the shared effect's id, so these are the ports that edges leaving the effect ask for,
  // and the node appended under that id takes the effect's place in this graph.
  state.ports = ctx.channel_ports(id);
  // Moved only now, because the chunk size above is read from it.
  state.resampler = std::move(*resampler);
  state.ring = std::move(tap.ring);
  state.staging = StagingBuffer(std::max<std::size_t>(2048, chunk) * channels);
  // None of ctx.controls is consulted for a cut tap; it gets a volume of its own, set to 1.
  state.volume = std::make_shared<streams::AtomicF32>(1.0f);
  state.trim = ctx.realtime;

  // Built while `state` is still whole, as the append below moves it into the node. Adding meta
  // and node together keeps `sources` in node order.
  ctx.result.sources.push_back(SourceMeta{.label = fmt::format("{} out={}", state.name, ctx.output_label),
                                          .output = ctx.output_label,
                                          .input = std::nullopt,
                                          .stats = state.stats,
                                          .channels = static_cast<std::uint32_t>(channels),
                                          .frames_per_block = static_cast<std::uint32_t>(frames),
                                          .capture_stats = std::nullopt,
                                          .sample_rate = tap.sample_rate});
  ctx.append(DagNode{DagNode::Source{std::move(state)}}, 0, channels, id);
  return {};
}

Result add_capture_source(CompileContext& ctx, const graph::ValidInput& input) {
  const std::string_view id = input.id;
  const auto rate = ctx.input_rates.find(id);
  // A missing rate fails the compilation, unlike the channel count below, which falls back to 2
  // when it is absent or 0.
  if (rate == ctx.input_rates.end())
    return std::unexpected(error::AppError::validation(fmt::format("input {} has no SR", id)));
  const std::uint32_t source_rate = rate->second;
  std::size_t channels = find_or<std::size_t>(ctx.input_channels, id, 2);
  if (channels == 0) channels = 2;

  // The two ends part here: the producer goes to ctx.feeds under the input's id, for whatever
  // fills the ring, and the consumer stays with this source.
  auto [producer, consumer] = streams::sample_ring(channels * RING_SECONDS_SAMPLES);
  ctx.feeds.emplace_back(std::string(id), std::move(producer));
  std::vector<Port> ports = ctx.channel_ports(id);
  auto resampler = resampler_for(source_rate, ctx.sample_rate, channels);
  if (!resampler) return std::unexpected(resampler.error());

  const std::size_t frames = frames_per_block(source_rate, ctx.sample_rate);
  const std::string name =
      fmt::format("{}@{}->{} out={}", kind_name(input.spec), source_rate, ctx.sample_rate, ctx.output_label);
  SourceState state = base_state(name, channels, frames, ctx.time.now());
  const std::size_t chunk = *resampler ? (*resampler)->max_output_frames() : RESAMPLER_CHUNK_FRAMES;
  state.chunk_out = reserved(chunk * channels);
  state.ports = std::move(ports);
  state.resampler = std::move(*resampler);
  state.ring = std::move(consumer);
  state.input = std::string(id);
  // Staging is refilled only once empty, so it never holds more than one refill's output; the
  // floor keeps that true for very low source rates.
  state.staging = StagingBuffer(std::max(channels * BLOCK_FRAMES + 4 * chunk, chunk * channels));
  state.volume = find_or<std::shared_ptr<streams::AtomicF32>>(ctx.controls.volumes, id, nullptr);
  // Covers both a missing entry and a null one, so volume is never null; paused and
  // reset_generation stay null when the input has no such control.
  if (!state.volume) state.volume = std::make_shared<streams::AtomicF32>(1.0f);
  state.paused = find_or<std::shared_ptr<std::atomic<bool>>>(ctx.controls.paused, id, nullptr);
  state.reset_generation = find_or<std::shared_ptr<std::atomic<std::uint64_t>>>(ctx.controls.resets, id, nullptr);
  // An audio-file reader waits for room itself; trimming would only cut its audio.
  state.live = !std::holds_alternative<Input::AudioFile>(input.spec.variant);
  // An input's meter has one writer: the capture thread or the file reader, never the sources of
  // the outputs that read the input.
  state.trim = ctx.realtime && state.live;

  // `name` was copied into the state, so the label and the source's own name are the same text.
  ctx.result.sources.push_back(SourceMeta{.label = name,
                                          .output = ctx.output_label,
                                          .input = std::string(id),
                                          .stats = state.stats,
                                          .channels = static_cast<std::uint32_t>(channels),
                                          .frames_per_block = static_cast<std::uint32_t>(frames),
                                          .capture_stats = std::nullopt,
                                          .sample_rate = source_rate});
  ctx.append(DagNode{DagNode::Source{std::move(state)}}, 0, channels, id);
  return {};
}

Result add_receiver(CompileContext& ctx, const graph::ValidInput& input) {
  const std::string_view id = input.id;
  std::vector<Port> ports;
  std::vector<TapKey> port_keys;
  std::size_t channels = 2;
  std::expected<stream_recv::ConsumerHandle, error::AppError> handle;

  if (const auto* tts = std::get_if<Input::Tts>(&input.spec.variant)) {
    handle = ctx.net.tts_receiver(*tts, ctx.sample_rate, ctx.realtime);
    if (!handle) return std::unexpected(handle.error());
    channels = 1;
    // Only the exact "ch1" gets a port. For another channel handle, such as "st1", edge_channels
    // falls back to the main block, which is the same single channel.
    for (const std::string& h : ctx.source_handles(id)) {
      if (h == "ch1") {
        ports.push_back(Port::make(h));
        port_keys.push_back(TapKey{TapKey::Channel{"0"}});
      }
    }
  } else {
    if (const auto* lan = std::get_if<Input::NetReceiver>(&input.spec.variant)) {
      handle = ctx.net.lan_receiver(id, lan->port, lan->channels, ctx.sample_rate, ctx.realtime);
    } else {
      // std::get throws for any other input type, so callers must pass only text-to-speech, LAN or
      // WebRTC inputs.
      handle = ctx.net.webrtc_receiver(std::get<Input::WebRtc>(input.spec.variant), ctx.sample_rate, ctx.realtime);
    }
    if (!handle) return std::unexpected(handle.error());
    for (std::string& h : ctx.source_handles(id)) {
      std::optional<TapKey> key;
      if (std::string_view(h).starts_with("peer:")) {
        const std::string peer = h.substr(5);
        // A handle with a second colon names one channel: "peer:abc:1" gives the channel key
        // "abc:1". Without it the whole peer is meant: "peer:abc" gives the prefix "abc:", whose
        // colon keeps it from also being a prefix of "abcd:1".
        key = peer.find(':') != std::string::npos ? TapKey{TapKey::Channel{peer}} : TapKey{TapKey::Prefix{peer + ":"}};
      } else if (auto route = target_route(h); route && route->kind == ChannelRoute::Kind::Mono) {
        // Keys count channels from 0, so "ch2" becomes "1".
        key = TapKey{TapKey::Channel{std::to_string(route->first)}};
      }
      // Stereo and unrecognised handles have no key and so no port. Skipping both pushes together
      // keeps ports and port_keys the same length and order.
      if (!key) continue;
      // The handle is moved from here, so the key has to be worked out first.
      ports.push_back(Port{std::move(h), std::nullopt, std::vector<float>(BLOCK_FRAMES, 0.0f)});
      port_keys.push_back(std::move(*key));
    }
  }
  // `channels` is 1 only for text-to-speech and 2 otherwise. lan->channels does not widen the
  // block, which stays at two channels; single channels are picked out by the port keys.
  DagNode::Receiver node{
      .receiver = stream_recv::ChannelReceiver::new_with_channels(std::move(*handle), channels == 1 ? 1 : 0),
      .block = std::vector<float>(channels * BLOCK_FRAMES, 0.0f),
      .ports = std::move(ports),
      .port_keys = std::move(port_keys)};
  // No SourceMeta is recorded for a receiver, so `sources` must not be indexed by node index.
  ctx.append(DagNode{std::move(node)}, 0, channels, id);
  return {};
}

}  // namespace tavrin::audio::pipeline::dag::detail
