#include "audio/graph/validate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio/graph/channel_handle.h"
#include "audio/graph/io_records.h"
#include "audio/graph/language.h"
#include "audio/graph/roles.h"
#include "audio/graph/walk.h"
#include "json/escape.h"

namespace tavrin::audio::graph {

namespace {

template <typename T>
using Checked = std::expected<T, std::string>;

std::string node_message(std::string_view message, std::string_view role_id) {
  return fmt::format("{} (node {})", message, role_id);
}

// The interface asks for another recording file when it sees this form.
std::string choose_file(std::string_view role_id, std::string_view cause) {
  return fmt::format("choose-file (node {}): {}", role_id, cause);
}

template <typename Rec>
Checked<Rec> read_record(const RoleNode& role) {
  return parse<Rec>(kind_label(role.kind), *role.data);
}

bool absent_or_blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

// Metadata read through symbolic links. A path holding NUL names no file: it is not cut short.
bool metadata_readable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Where a path leads: its folder resolved through links plus its last component, and the
// file's device and inode when it exists. Two paths name one file when either agrees, so
// "/tmp/a.wav", "/tmp//a.wav" and a link to it are all the same recording target.
struct FileIdentity {
  std::string place;
  std::optional<std::pair<dev_t, ino_t>> inode;
  bool same_file(const FileIdentity& other) const {
    return place == other.place || (inode && other.inode && *inode == *other.inode);
  }
};

FileIdentity identify(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // "/tmp/x/" names "/tmp/x"
  const fs::path parent = p.parent_path();
  const fs::path real = fs::weakly_canonical(parent, ec);
  FileIdentity id{((ec ? parent.lexically_normal() : real) / p.filename()).string(), std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) id.inode = std::pair(st.st_dev, st.st_ino);
  return id;
}

// The files this graph reads or writes, for recordings that would destroy one of them.
struct FilesInUse {
  std::vector<FileIdentity> inputs;      // audio-file inputs of the graph
  std::vector<FileIdentity> recordings;  // recordings of the graph validated so far
};

std::optional<SocketAddress> parse_address(std::string_view text, std::uint16_t port) {
  const std::string ip(text);
  if (ip.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress out;
  out.port = port;
  if (inet_pton(AF_INET, ip.c_str(), out.address.data()) == 1) {
    out.family = SocketAddress::Family::V4;
    return out;
  }
  if (inet_pton(AF_INET6, ip.c_str(), out.address.data()) == 1) {
    out.family = SocketAddress::Family::V6;
    return out;
  }
  return std::nullopt;
}

std::uint32_t clamp_channels(std::uint32_t channels) { return std::clamp<std::uint32_t>(channels, 1, 255); }

[[noreturn]] void wrong_role() {
  // Role expansion gives each role only kinds of its group.
  std::abort();
}

Checked<ValidInput> input_from_node(const RoleNode& role) {
  switch (role.kind) {
    case NodeKind::Microphone: {
      auto d = read_record<MicrophoneData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      if (!d->device_id) return std::unexpected(node_message("Microphone has no device selected", role.id));
      return ValidInput{role.id, {InputSpec::Microphone{std::move(*d->device_id)}}, 1.0f, true};
    }
    case NodeKind::SystemAudio: {
      auto d = read_record<SystemAudioData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      return ValidInput{role.id, {InputSpec::SystemAudio{d->exclude_current_app}}, d->volume, true};
    }
    case NodeKind::AppAudio: {
      auto d = read_record<AppAudioData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      if (!d->bundle_id) return std::unexpected(node_message("App Audio has no application selected", role.id));
      return ValidInput{role.id, {InputSpec::AppAudio{std::move(*d->bundle_id)}}, d->volume, true};
    }
    case NodeKind::AudioFile: {
      auto d = read_record<AudioFileData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      if (!d->file_path) return std::unexpected(node_message("Audio File has no file selected", role.id));
      return ValidInput{role.id, {InputSpec::AudioFile{std::move(*d->file_path)}}, d->volume, d->auto_start};
    }
    case NodeKind::Tts: {
      auto d = read_record<TtsData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      if (absent_or_blank(d->event_id)) return std::unexpected(node_message("TTS has no event selected", role.id));
      if (absent_or_blank(d->language)) {
        return std::unexpected(node_message("TTS has no language selected", role.id));
      }
      auto language = normalize_language(trim_white_space(*d->language));
      if (!language) return std::unexpected(node_message("TTS has an invalid language", role.id));
      return ValidInput{
          role.id, {InputSpec::Tts{std::string(trim_white_space(*d->event_id)), std::move(*language)}}, 1.0f, true};
    }
    case NodeKind::NetReceiver: {
      auto d = read_record<NetReceiverData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      return ValidInput{role.id, {InputSpec::NetReceiver{d->port, d->channels}}, 1.0f, true};
    }
    case NodeKind::WebRtcCollaborator: {
      auto d = read_record<WebRtcCollaboratorData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      std::string node_id = role.id.substr(0, role.id.size() - RECV_SUFFIX.size());
      return ValidInput{
          role.id, {InputSpec::WebRtc{std::move(node_id), d->opus_bitrate, d->opus_application}}, 1.0f, true};
    }
    default:
      wrong_role();
  }
}

Checked<OutputSpec> recording_from_node(const RoleNode& role, const ActiveRecorders& active_recorders,
                                        FilesInUse& files) {
  auto d = read_record<FileRecordingData>(role);
  if (!d) return std::unexpected(std::move(d.error()));
  if (!d->file_path) return std::unexpected(node_message("File Recording has no path", role.id));
  const std::string& path = *d->file_path;
  // The system would see the path cut at its NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) return std::unexpected(choose_file(role.id, "directory does not exist"));

  const std::string parent = recording_parent(path).value_or(".");
  if (!metadata_readable(parent)) return std::unexpected(choose_file(role.id, "directory does not exist"));
  const bool exists = metadata_readable(path);

  const std::uint16_t limit = max_channels(d->format);
  if (d->channels < 1 || d->channels > limit) {
    return std::unexpected(
        fmt::format("recording node {} asks for {} channels; format allows 1..{}", role.id, d->channels, limit));
  }

  // Whatever "allowOverwrite" says, a recording never truncates a file that this graph plays or
  // records, nor the file of a recorder running for another node.
  const FileIdentity identity = identify(path);
  const auto same = [&](const FileIdentity& other) { return identity.same_file(other); };
  if (std::ranges::any_of(files.inputs, same)) {
    return std::unexpected(choose_file(role.id, "file is an audio-file input of this graph"));
  }
  if (std::ranges::any_of(files.recordings, same)) {
    return std::unexpected(choose_file(role.id, "another recording in this graph uses this file"));
  }
  for (const auto& [node_id, running] : active_recorders) {
    const auto* recording = std::get_if<OutputSpec::FileRecording>(&running.variant);
    if (node_id != role.id && recording && recording->path.find('\0') == std::string::npos &&
        same(identify(recording->path))) {
      return std::unexpected(choose_file(role.id, "file is being recorded by another node"));
    }
  }
  files.recordings.push_back(identity);

  OutputSpec spec{OutputSpec::FileRecording{path, d->format, d->channels}};
  if (exists && !d->allow_overwrite) {
    // A recorder that keeps writing its own file is not refused for it.
    const auto running = active_recorders.find(role.id);
    if (running == active_recorders.end() || !(running->second == spec)) {
      return std::unexpected(choose_file(role.id, "file already exists"));
    }
  }
  return spec;
}

Checked<ValidOutput> output_from_node(const RoleNode& role, const ActiveRecorders& active_recorders,
                                      FilesInUse& files) {
  switch (role.kind) {
    case NodeKind::Speaker: {
      auto d = read_record<SpeakerData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      if (!d->device_id) return std::unexpected(node_message("Speaker has no device selected", role.id));
      return ValidOutput{role.id, {OutputSpec::Speaker{std::move(*d->device_id)}}};
    }
    case NodeKind::FileRecording: {
      auto spec = recording_from_node(role, active_recorders, files);
      if (!spec) return std::unexpected(std::move(spec.error()));
      return ValidOutput{role.id, std::move(*spec)};
    }
    case NodeKind::NetSender: {
      auto d = read_record<NetSenderData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      auto target = parse_address(trim_white_space(d->target_ip), d->port);
      if (!target) return std::unexpected(node_message("Net Sender has an invalid target IP", role.id));
      return ValidOutput{role.id,
                         {OutputSpec::NetSender{role.id, *target, clamp_channels(d->channels), d->opus_bitrate,
                                                d->codec, d->opus_application}}};
    }
    case NodeKind::WebRtcCollaborator: {
      auto d = read_record<WebRtcCollaboratorData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      // The dashboard takes one channel of 16-bit samples, whatever the node asks for.
      const bool dashboard = d->profile == WebRtcProfile::DashboardInput;
      return ValidOutput{
          role.id,
          {OutputSpec::WebRtc{role.id, dashboard ? 1u : clamp_channels(d->channels), d->opus_bitrate, d->profile,
                              dashboard ? NetCodec::PcmI16 : d->codec, d->opus_application}}};
    }
    default:
      wrong_role();
  }
}

template <typename Variant, typename Rec>
Checked<EffectSpec> effect_as(const RoleNode& role) {
  auto d = read_record<Rec>(role);
  if (!d) return std::unexpected(std::move(d.error()));
  if constexpr (std::is_empty_v<Variant>) {
    return EffectSpec{Variant{}};
  } else {
    return EffectSpec{Variant{std::move(*d)}};
  }
}

Checked<EffectSpec> effect_spec_of(const RoleNode& role) {
  using S = EffectSpec;
  switch (role.kind) {
    case NodeKind::Gain:
      return effect_as<S::Gain, GainData>(role);
    case NodeKind::Mute:
      return effect_as<S::Mute, MuteData>(role);
    case NodeKind::ChannelBalance:
      return effect_as<S::ChannelBalance, ChannelBalanceData>(role);
    case NodeKind::Saturator:
      return effect_as<S::Saturator, SaturatorData>(role);
    case NodeKind::Eq:
      return effect_as<S::Eq, EqData>(role);
    case NodeKind::LevelMeter:
      return effect_as<S::LevelMeter, LevelMeterData>(role);
    case NodeKind::LufsMeter:
      return effect_as<S::LufsMeter, LufsMeterData>(role);
    case NodeKind::Waveform:
      return effect_as<S::Waveform, WaveformData>(role);
    case NodeKind::Spectrum:
      return effect_as<S::Spectrum, SpectrumData>(role);
    case NodeKind::Limiter:
      return effect_as<S::Limiter, LimiterData>(role);
    case NodeKind::Compressor:
      return effect_as<S::Compressor, CompressorData>(role);
    case NodeKind::NoiseGate:
      return effect_as<S::NoiseGate, NoiseGateData>(role);
    case NodeKind::Delay:
      return effect_as<S::Delay, DelayData>(role);
    case NodeKind::Reverb:
      return effect_as<S::Reverb, ReverbData>(role);
    case NodeKind::NoiseSuppressor:
      return effect_as<S::NoiseSuppressor, NoiseSuppressorData>(role);
    case NodeKind::Declick:
      return effect_as<S::Declick, DeclickData>(role);
    case NodeKind::DeEsser:
      return effect_as<S::DeEsser, DeEsserData>(role);
    case NodeKind::Plugin: {
      auto d = read_record<PluginData>(role);
      if (!d) return std::unexpected(std::move(d.error()));
      return EffectSpec{
          S::Plugin{role.id, std::move(d->plugin_id), std::move(d->path), d->format, std::move(d->state), d->bypassed}};
    }
    default:
      wrong_role();
  }
}

Checked<ValidEffect> effect_from_node(const RoleNode& role) {
  auto spec = effect_spec_of(role);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return ValidEffect{role.id, std::move(*spec)};
}

// A network or WebRTC sender: its inputs are its ports "ch1" .. "chN" by exact name, or its main
// input.
bool is_wire_sink(const RoleNode& role) {
  return role.role == Role::Output && (role.kind == NodeKind::NetSender || role.kind == NodeKind::WebRtcCollaborator);
}

std::string route_meaning(const ChannelRoute& route) {
  return fmt::format("{}{}", route.kind == ChannelRoute::Kind::Stereo ? "st" : "ch", route.first + 1);
}

// What a source handle selects: a channel route ("ch01" and "ch1" alike), else the main block
// (""), whatever the text.
std::string source_meaning(const std::optional<std::string>& handle) {
  const auto route = target_route(handle);
  return route ? route_meaning(*route) : std::string();
}

// What a target handle selects at `target`: for a wire sink one of its ports or its main input
// (no handle, or an empty one); elsewhere the sidechain, a channel route, or the main input
// (""), which every other text also means.
std::string target_meaning(const RoleNode& target, const std::optional<std::string>& handle) {
  if (is_wire_sink(target)) return handle ? *handle : std::string();
  if (handle == "sidechain") return "sidechain";
  const auto route = target_route(handle);
  return route ? route_meaning(*route) : std::string();
}

// An edge into a per-channel output must reach one of its channels; anything else would be
// silence, reported as success.
Checked<void> check_sink_handle(const EdgeSpec& edge, const ValidOutput& output) {
  const std::string target = tavrin::json::quoted_escaped(edge.target);
  const auto wire = [&](std::string_view what, std::uint32_t channels) -> Checked<void> {
    if (!edge.target_handle || edge.target_handle->empty()) return {};
    for (std::uint32_t k = 1; k <= channels; ++k)
      if (*edge.target_handle == fmt::format("ch{}", k)) return {};
    return std::unexpected(fmt::format("edge {} into {} {} names no input it has ({}): it takes ch1 to ch{}, or none",
                                       edge.id, what, target, tavrin::json::quoted_escaped(*edge.target_handle),
                                       channels));
  };
  if (const auto* net = std::get_if<OutputSpec::NetSender>(&output.spec.variant))
    return wire("network sender", net->channels);
  if (const auto* rtc = std::get_if<OutputSpec::WebRtc>(&output.spec.variant))
    return wire("WebRTC sender", rtc->channels);
  if (const auto* rec = std::get_if<OutputSpec::FileRecording>(&output.spec.variant)) {
    const auto route = target_route(edge.target_handle);
    if (route && route->first >= rec->channels) {
      return std::unexpected(fmt::format("edge {} into recording {} names channel {}; it records {}", edge.id, target,
                                         tavrin::json::quoted_escaped(*edge.target_handle), rec->channels));
    }
  }
  return {};
}

bool is_sink(const RoleNode& role) { return role.role == Role::Output || group_of(role.kind) == NodeGroup::Meter; }

// Every output an input reaches reads it through a slot of the input's broadcast, and all its
// meters together through one more (the monitor graph); past the limit the apply would fail
// half-way, so it is refused here with the input named.
Checked<void> check_input_consumers(const RoleMap& role_map, std::span<const RoleNumber> input_roles,
                                    const Adjacency& forward, const RoleSet& reaching) {
  std::size_t outputs = 0;
  for (std::size_t r = 0; r < role_map.size(); ++r)
    if (role_map.node(static_cast<RoleNumber>(r)).role == Role::Output) ++outputs;
  if (outputs + 1 <= INPUT_CONSUMER_LIMIT) return {};
  for (const RoleNumber input : input_roles) {
    const RoleSet reached = bfs_forward(std::span(&input, 1), forward);
    std::size_t consumers = 0;
    bool meters = false;
    for (std::size_t r = 0; r < reached.size(); ++r) {
      if (!reached[r] || !reaching[r]) continue;
      const RoleNode& node = role_map.node(static_cast<RoleNumber>(r));
      if (node.role == Role::Output) ++consumers;
      if (group_of(node.kind) == NodeGroup::Meter) meters = true;
    }
    if (meters) ++consumers;
    if (consumers > INPUT_CONSUMER_LIMIT) {
      return std::unexpected(fmt::format("input broadcast slots exhausted: input {} feeds {} outputs, the limit is {}",
                                         tavrin::json::quoted_escaped(role_map.node(input).id), consumers,
                                         INPUT_CONSUMER_LIMIT));
    }
  }
  return {};
}

Checked<ValidGraph> validate(const GraphSpec& graph, const ActiveRecorders& active_recorders) {
  const ExpandedRoles expanded = expand_roles(graph);
  const std::vector<RoleNode>& roles = expanded.roles;
  {
    // Edges name nodes by id: two nodes under one id leave an edge meaning either.
    std::unordered_set<std::string_view> ids;
    for (const RoleNode& role : roles) {
      if (!ids.insert(role.id).second) {
        return std::unexpected(fmt::format("duplicate node id {}", tavrin::json::quoted_escaped(role.id)));
      }
    }
  }
  const RoleMap role_map(roles);

  // A repeated edge would mix its source in twice: edges are compared by what their handles
  // select, not by their texts.
  using EdgeEnds = std::tuple<std::string_view, std::string_view, std::string, std::string>;
  std::map<EdgeEnds, std::string_view> seen_edges;
  std::vector<Adjacency::Edge> links;
  links.reserve(expanded.edges.size());
  for (const EdgeSpec& edge : expanded.edges) {
    const auto source = role_map.find(edge.source);
    const auto target = source ? role_map.find(edge.target) : std::nullopt;
    if (!target) return std::unexpected(fmt::format("edge {} references unknown node", edge.id));
    if (role_map.node(*target).role == Role::Input) {
      return std::unexpected(fmt::format("edge points into input node {}", tavrin::json::quoted_escaped(edge.target)));
    }
    if (role_map.node(*source).role == Role::Output) {
      return std::unexpected(fmt::format("edge starts from output node {}", tavrin::json::quoted_escaped(edge.source)));
    }
    if (role_map.node(*source).kind == NodeKind::Tts && edge.source_handle && *edge.source_handle != "ch1") {
      return std::unexpected(
          fmt::format("TTS node {} only exposes mono ch1", tavrin::json::quoted_escaped(edge.source)));
    }
    const auto [first, fresh] =
        seen_edges.emplace(EdgeEnds{edge.source, edge.target, source_meaning(edge.source_handle),
                                    target_meaning(role_map.node(*target), edge.target_handle)},
                           edge.id);
    if (!fresh) return std::unexpected(fmt::format("edge {} repeats edge {}", edge.id, first->second));
    links.emplace_back(*source, *target);
  }
  const Adjacency forward(role_map.size(), links, Adjacency::Direction::Forward);

  if (!roles.empty()) {
    if (auto acyclic = check_acyclic(role_map, forward); !acyclic) return std::unexpected(std::move(acyclic.error()));
  }

  const bool has_collaborator =
      std::ranges::any_of(graph.nodes, [](const NodeSpec& node) { return node.kind == NodeKind::WebRtcCollaborator; });
  if (!has_collaborator && !std::ranges::any_of(roles, is_sink)) {
    return std::unexpected(std::string("no routing \u2014 connect an input to an output or a meter"));
  }

  std::vector<RoleNumber> input_roles;
  std::vector<RoleNumber> sink_roles;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const RoleNumber number = role_map.in_role_order()[i];
    if (roles[i].role == Role::Input) input_roles.push_back(number);
    if (is_sink(roles[i])) sink_roles.push_back(number);
  }
  const Adjacency backward(role_map.size(), links, Adjacency::Direction::Backward);
  const RoleSet reached = bfs_forward(input_roles, forward);
  const RoleSet reaching = bfs_backward_pred(sink_roles, backward);
  RoleSet routed(role_map.size(), false);
  for (std::size_t r = 0; r < routed.size(); ++r) routed[r] = reached[r] && reaching[r];
  RoleSet kept = routed;
  for (RoleNumber input : input_roles) kept[input] = true;
  if (auto fed = check_input_consumers(role_map, input_roles, forward, reaching); !fed)
    return std::unexpected(std::move(fed.error()));

  ValidGraph out;
  out.inputs.reserve(input_roles.size());
  out.outputs.reserve(sink_roles.size());
  out.effects.reserve(roles.size() - input_roles.size());
  out.edges.reserve(links.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (roles[i].role != Role::Input) continue;
    auto input = input_from_node(roles[i]);
    if (input) {
      out.inputs.push_back(std::move(*input));
    } else if (routed[role_map.in_role_order()[i]]) {
      return std::unexpected(std::move(input.error()));
    }
  }
  FilesInUse files;
  for (const ValidInput& input : out.inputs) {
    if (const auto* file = std::get_if<InputSpec::AudioFile>(&input.spec.variant)) {
      if (file->path.find('\0') == std::string::npos) files.inputs.push_back(identify(file->path));
    }
  }
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (roles[i].role != Role::Output || !kept[role_map.in_role_order()[i]]) continue;
    auto output = output_from_node(roles[i], active_recorders, files);
    if (!output) return std::unexpected(std::move(output.error()));
    out.outputs.push_back(std::move(*output));
  }
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (roles[i].role != Role::Effect || !kept[role_map.in_role_order()[i]]) continue;
    auto effect = effect_from_node(roles[i]);
    if (!effect) return std::unexpected(std::move(effect.error()));
    out.effects.push_back(std::move(*effect));
  }
  for (std::size_t k = 0; k < expanded.edges.size(); ++k) {
    const auto [from, to] = links[k];
    if (!kept[from] || !kept[to]) continue;
    const EdgeSpec& edge = expanded.edges[k];
    if (const auto output = std::ranges::find(out.outputs, edge.target, &ValidOutput::id);
        output != out.outputs.end()) {
      if (auto checked = check_sink_handle(edge, *output); !checked) return std::unexpected(std::move(checked.error()));
    }
    const EdgeKind kind = edge.target_handle == "sidechain" ? EdgeKind::Sidechain : EdgeKind::Normal;
    out.edges.push_back({edge.source, edge.target, edge.source_handle, edge.target_handle, kind});
  }
  // Last, so that a graph's own faults (a cycle above all) are named first, however large it is.
  if (graph.nodes.size() > GRAPH_NODE_LIMIT)
    return std::unexpected(
        fmt::format("the graph has {} nodes, the limit is {}", graph.nodes.size(), GRAPH_NODE_LIMIT));
  return out;
}

}  // namespace

std::string_view kind_label(NodeKind kind) {
  static constexpr std::array<std::string_view, NODE_KIND_COUNT> labels = {
      "Microphone",  "SystemAudio", "AppAudio",       "Speaker",   "FileRecording",
      "Gain",        "Mute",        "ChannelBalance", "Saturator", "Eq",
      "LevelMeter",  "LufsMeter",   "Waveform",       "Spectrum",  "Limiter",
      "Compressor",  "NoiseGate",   "Delay",          "Reverb",    "NoiseSuppressor",
      "Declick",     "DeEsser",     "AudioFile",      "TTS",       "WebRtcCollaborator",
      "NetReceiver", "NetSender",   "Plugin"};
  return labels.at(static_cast<std::size_t>(kind));
}

std::optional<std::string> recording_parent(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Only a leading "." of a relative path is a component of its own.
    if (!part.empty() && (part != "." || (first && !rooted))) parts.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  // A bare file name has no folder: the empty parent never exists, so the interface asks where
  // the recording goes instead of it landing in whatever folder the process runs in.
  if (!rooted && parts.size() == 1) return parts.front() == "." ? std::string(".") : std::string();
  std::string parent = rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent.append(parts[i]);
  }
  return parent;
}

std::expected<ValidGraph, error::AppError> validate_with_active_recorders(const GraphSpec& graph,
                                                                          const ActiveRecorders& active_recorders) {
  auto valid = validate(graph, active_recorders);
  if (!valid) return std::unexpected(error::AppError::validation(std::move(valid.error())));
  return std::move(*valid);
}

}  // namespace tavrin::audio::graph
