#pragma once

// What every plugin format's host offers, and the pieces they share: the activation request,
// the audio-side node an activation returns, the effect wrapper the runtime holds (inline, on a
// thread of its own that the caller waits for within a bound, or on an offload worker with one
// block of added latency), deferred destruction on the main thread
// (alive flags, the graveyard, take_dead) and the saved state text.
//
// Lifetime rule: a plugin instance is destroyed only on the main thread and only once the audio
// node that served it is gone. The audio node releases its hold on the plugin and then stores
// false into its alive flag (release); the host's record, which holds the instance and the same
// flag, is then the last holder and is reclaimed by the host's next tick.

#include "audio/effects/offload/offload.h"
#include "audio/graph/plugin_format.h"
#include "audio/plugins/editor_windows.h"
#include "audio/plugins/param_ring.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::audio::plugins::host_api {

// Frames in the blocks the effect runtime hands a hosted plugin.
inline constexpr std::size_t HOSTED_BLOCK_FRAMES = 1024;

// True from activation until the node's audio side is dropped.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;
inline AliveFlag make_alive_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Turns one plugin node of a graph into a running plugin.
struct PluginActivation {
  std::string node_id;
  std::string path;       // the plugin's library or bundle, from the node's data
  std::string load_path;  // the library the registry checked and the host loads (empty: path)
  std::string plugin_id;  // CLAP plugin id, or the VST3 class id as 32 hex digits
  std::shared_ptr<param_ring::ParamRing> ring;  // one per node id, shared by all its instances
  std::size_t max_frames = HOSTED_BLOCK_FRAMES;
  std::size_t width = 2;             // requested interleaved channel count
  std::optional<std::string> state;  // the node's saved state text
  std::uint32_t sample_rate = 48000;
  bool register_instance = false;  // the new instance becomes the node's registered instance
};

// The answer of "plugin_status": {"path": text or null, "hasEditor": bool}.
struct PluginStatus {
  std::optional<std::string> path;
  bool has_editor = false;
  bool operator==(const PluginStatus&) const = default;
};
nlohmann::ordered_json to_json(const PluginStatus& status);

// One element of "get_plugin_params".
struct PluginParamInfo {
  std::uint32_t id = 0;
  std::string name;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double value = 0.0;
  bool stepped = false;
  bool read_only = false;
  bool operator==(const PluginParamInfo&) const = default;
};
// Keys "id", "name", "min", "max", "default", "value", "stepped", "readOnly" in that order.
nlohmann::ordered_json to_json(const PluginParamInfo& param);
nlohmann::ordered_json to_json(const std::vector<PluginParamInfo>& params);

// A host that does not implement an operation.
struct Unsupported {
  PluginFormat format = PluginFormat::Clap;
  const char* capability = "";
};

// The window a plugin editor is embedded into.
using EditorWindow = editor::WindowHandle;

// The audio side of one activated plugin. Processes an interleaved block of channels() channels
// in place, on one audio thread at a time; real-time safe. Dropping it releases the plugin and
// then clears the alive flag.
class HostedAudio {
 public:
  virtual ~HostedAudio() = default;
  virtual void process(std::span<float> samples, std::uint32_t frames) noexcept = 0;
  // The requested width when the plugin accepted it, else 2.
  virtual std::size_t channels() const noexcept = 0;
  virtual std::uint32_t latency() const noexcept = 0;
  // The ring position the node reads next.
  virtual std::uint64_t ring_position() const noexcept = 0;
  virtual const AliveFlag& alive() const noexcept = 0;
};

// One activated plugin's audio node, by format.
class HostedNode {
 public:
  enum class Kind : std::uint8_t { Clap, Vst3 };

  HostedNode(Kind kind, std::unique_ptr<HostedAudio> audio) noexcept : kind_(kind), audio_(std::move(audio)) {}

  Kind kind() const noexcept { return kind_; }
  // A block the plugin left with a NaN or an infinity goes on as silence, counted.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;
  std::size_t channels() const noexcept { return audio_->channels(); }
  std::uint32_t latency() const noexcept { return audio_->latency(); }
  std::uint64_t ring_position() const noexcept { return audio_->ring_position(); }
  const AliveFlag& alive() const noexcept { return audio_->alive(); }
  HostedAudio& audio() noexcept { return *audio_; }

 private:
  Kind kind_;
  std::unique_ptr<HostedAudio> audio_;
};

// The offload worker's processor: the node behind a buffer with room for one block.
class HostedProcessor final : public effects::offload::BlockProcessor {
 public:
  HostedProcessor(HostedNode node, std::size_t channels);
  void process(std::span<const float> in, std::vector<float>& out) override;
  HostedNode& node() noexcept { return node_; }

 private:
  std::vector<float> buffer_;
  HostedNode node_;
  std::size_t channels_;
};

// How long one process call of a plugin may take on a worker that waits for it (a file
// recording's) before the plugin is given up: far beyond any block of a working plugin (40 ms
// is already twice a block's time) and any scheduling delay of a loaded machine, and no more
// than the second a recorder can make up afterwards.
inline constexpr std::chrono::milliseconds PROCESS_CALL_BOUND{1000};

// Who a bounded plugin is, for what is told about it: its node, the plugin ("{plugin id}" in
// "{path}") and the name its stuck instances are counted under.
struct HostedLabel {
  std::string node_id;
  std::string plugin_id;
  std::string path;
  std::string name;
};

// Instances of the plugins counted under `name` that a BoundedNode gave up while still inside
// their process call, until the call returns.
std::size_t abandoned_instances(std::string_view name);

// A plugin run in step with its caller, but on a thread of its own ("plugin:{node id}"): each
// block is copied to the node's own buffer, processed there, and copied back, while the caller
// waits at most the bound. A call that does not return by then is given up for good: the
// caller goes on at once, the node's blocks are silence from then on (counted in
// health::PLUGIN_ABANDONED_SAMPLES), and once, on the caller's thread, an ERROR record and
// "audio://node_error" {nodeId, error} on the node name the plugin. The caller waits on a
// condition variable: for normal-priority workers only.
//
// Dropping it ends the thread and waits for it only when no call is under way. A thread still
// inside the plugin is left running with the instance and its buffer (logged); should the call
// ever return, the thread ends there and lets go of the instance, which its host then destroys.
class BoundedNode {
 public:
  // The node back when the thread cannot start.
  static std::expected<BoundedNode, HostedNode> spawn(HostedNode node, HostedLabel label,
                                                      std::chrono::nanoseconds bound = PROCESS_CALL_BOUND);

  BoundedNode(BoundedNode&& other) noexcept = default;
  BoundedNode& operator=(BoundedNode&& other) noexcept;
  ~BoundedNode();

  // The caller's thread, one at a time.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;
  bool abandoned() const noexcept;
  // Frames of silence put out in place of the plugin's audio since it was given up.
  std::uint64_t silenced_frames() const noexcept;
  std::size_t channels() const noexcept;

 private:
  struct Shared;
  BoundedNode(std::shared_ptr<Shared> shared, std::thread thread) noexcept;
  void end() noexcept;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// What the effect runtime holds for a plugin node.
class HostedEffect {
 public:
  // Offloaded when asked and the worker starts ("offload:{name}", "offload:plugin" by default);
  // inline otherwise. Never fails.
  static HostedEffect create(HostedNode node, bool offload, std::string_view name = "plugin");
  // Run in step on a BoundedNode, or inline when its thread cannot start. Never fails.
  static HostedEffect create_bounded(HostedNode node, HostedLabel label,
                                     std::chrono::nanoseconds bound = PROCESS_CALL_BOUND);

  HostedEffect(HostedEffect&&) noexcept = default;
  HostedEffect& operator=(HostedEffect&&) noexcept = default;

  // Real-time: one block of channels() × 1024 samples (or more) processed in place.
  void process(std::span<float> samples, std::uint32_t frames) noexcept;

  std::size_t channels() const noexcept { return channels_; }
  // The plugin's latency, plus one block when offloaded.
  std::uint32_t latency() const noexcept { return latency_; }
  bool offloaded() const noexcept { return std::holds_alternative<effects::offload::Offload>(inner_); }
  // Offloaded: the samples of silence put out where the worker had not delivered; none inline.
  std::shared_ptr<const std::atomic<std::uint64_t>> starved_samples() const noexcept {
    const auto* offload = std::get_if<effects::offload::Offload>(&inner_);
    return offload ? offload->starved() : nullptr;
  }
  // Run in step within a bound, a call of it given up: frames of silence put out since.
  std::uint64_t silenced_frames() const noexcept {
    const auto* bounded = std::get_if<BoundedNode>(&inner_);
    return bounded ? bounded->silenced_frames() : 0;
  }
  // Offloaded: samples the worker has returned and process has not yet taken; 0 inline.
  std::size_t returned() const noexcept {
    const auto* offload = std::get_if<effects::offload::Offload>(&inner_);
    return offload ? offload->returned() : 0;
  }

 private:
  using Inner = std::variant<HostedNode, effects::offload::Offload, BoundedNode>;
  HostedEffect(Inner inner, std::size_t channels, std::uint32_t latency) noexcept
      : inner_(std::move(inner)), channels_(channels), latency_(latency) {}

  Inner inner_;
  std::size_t channels_;
  std::uint32_t latency_;
};

// The interface each plugin format implements once; it holds no data of its own (a host's
// instances live in main-thread stores). Operations other than destroy_editor and
// tick_and_reclaim may be called from any thread but the main thread; they do their work there
// through main_thread::run.
class PluginHost {
 public:
  virtual ~PluginHost() = default;

  // Creates, restores, activates and (with register_instance) registers an instance; the
  // error is the host's own text or the dispatch failure.
  virtual std::expected<HostedNode, std::string> activate(PluginActivation request) = 0;
  // Retires the node's registered instance, if any.
  virtual void forget(std::string_view node_id) = 0;
  // Empty answers for a node with no registered instance or when dispatch fails.
  virtual PluginStatus status(std::string_view node_id) = 0;
  virtual std::vector<PluginParamInfo> params(std::string_view node_id) = 0;
  virtual std::expected<std::optional<std::string>, Unsupported> save_state(std::string_view node_id) = 0;
  // Tells the plugin's editing side of a change already pushed onto the node's ring.
  virtual std::expected<void, Unsupported> notify_param_changed(std::string_view node_id, std::uint32_t param_id,
                                                                double value) = 0;
  // Embeds the node's editor into `window`; (width, height) on success.
  virtual std::expected<editor::Size, std::string> embed_editor(std::string_view node_id,
                                                                const EditorWindow& window) = 0;
  // Main thread only.
  virtual void destroy_editor(std::string_view node_id) = 0;
  // Main thread, every tick: periodic work of the registered instances, then destruction of
  // every instance whose audio node is gone.
  virtual void tick_and_reclaim() = 0;
};

// A host's retired instances, each with the alive flag of the node it served. Main thread only.
template <typename Instance>
class Graveyard {
 public:
  void add(Instance instance, AliveFlag alive) { entries_.push_back(Entry{std::move(instance), std::move(alive)}); }

  // Takes out the instances whose node is gone (in no particular order). The caller destroys
  // them after letting go of the graveyard, so a plugin may call into the host meanwhile.
  std::vector<Instance> reclaim() {
    std::vector<Instance> dead;
    std::size_t i = 0;
    while (i < entries_.size()) {
      if (entries_[i].alive->load(std::memory_order_acquire)) {
        ++i;
        continue;
      }
      dead.push_back(std::move(entries_[i].instance));
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
    return dead;
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    Instance instance;
    AliveFlag alive;
  };
  std::vector<Entry> entries_;
};

// The (node id, slot) pairs of `slots` whose alive flag is false, removed from the map. A slot
// type has a member `alive` (AliveFlag).
template <typename Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> take_dead(Map& slots) {
  std::vector<std::string> ids;
  for (const auto& [id, slot] : slots) {
    if (!slot.alive->load(std::memory_order_acquire)) ids.push_back(id);
  }
  std::vector<std::pair<std::string, typename Map::mapped_type>> taken;
  taken.reserve(ids.size());
  for (std::string& id : ids) {
    auto node = slots.extract(id);
    taken.emplace_back(std::move(id), std::move(node.mapped()));
  }
  return taken;
}

// Base64 of RFC 4648 (standard alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: canonical padding, zero trailing bits, no other characters.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// "{plugin id}|{Base64 of bytes}".
std::string encode_state(std::string_view plugin_id, std::span<const std::uint8_t> bytes);
// The bytes of a text made by encode_state for `plugin_id`; none (with a warning or an error
// record naming `node_id`) for another plugin's text or a damaged payload.
std::optional<std::vector<std::uint8_t>> decode_state(std::string_view node_id, std::string_view plugin_id,
                                                      std::string_view text);

}  // namespace tavrin::audio::plugins::host_api
