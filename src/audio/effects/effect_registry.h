#pragma once

#include "audio/effects/effect_control.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/seeded_hash.h"
#include "audio/effects/waveform.h"
#include "audio/plugins/param_ring.h"
#include "audio/streams/atomic_f32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavrin::audio::effects {

// A node's bypass flag, shared by all its instances and the pipeline control.
using BypassFlag = std::shared_ptr<std::atomic<bool>>;

template <typename V>
using NodeMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;
using NodeSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

// The per-node effect state of one running pipeline, keyed by node id: kept across
// reconciles, so that a rebuilt output finds its cells, flags and handles again; replaced by a
// new, empty registry when the pipeline stops. Only the pipeline control thread touches the
// maps; what they hold is shared with the output workers and the meter thread.
struct EffectRegistry {
  // What one lookup gave: the entry and whether this call made it.
  template <typename T>
  struct Entry {
    T value;
    bool created;
  };

  // The node's bypass flag: the one already entered, else a new flag holding `initial`.
  Entry<BypassFlag> bypass_flag(std::string_view node_id, bool initial);

  // The node's control when it is of kind C; none when the node has no control or one of
  // another kind (which enter_control then replaces).
  template <typename C>
  std::optional<C> find_control(std::string_view node_id) const {
    const auto it = controls.find(node_id);
    if (it == controls.end()) return std::nullopt;
    if (const C* control = it->second.get_if<C>()) return *control;
    return std::nullopt;
  }
  void enter_control(std::string_view node_id, EffectControl control);

  // The node's meter handles: the ones already entered, else new ones.
  Entry<level_meter::MeterHandle> meter_handle(std::string_view node_id);
  Entry<lufs_meter::LufsHandle> lufs_handle(std::string_view node_id);
  Entry<waveform::WaveformHandle> waveform_handle(std::string_view node_id, std::uint32_t sample_rate,
                                                  std::size_t capacity);

  NodeMap<EffectControl> controls;
  NodeMap<BypassFlag> bypass;
  NodeMap<level_meter::MeterHandle> meters;
  NodeMap<lufs_meter::LufsHandle> lufs;
  NodeMap<std::shared_ptr<streams::AtomicF32>> gr;  // gain-reduction cells of the dynamics nodes
  NodeMap<waveform::WaveformHandle> waveforms;
  // Plugin nodes' parameter rings. Dropping the registry (or replacing it) retires the hosted
  // instance of every node held here.
  class PluginRings {
   public:
    PluginRings() = default;
    PluginRings(PluginRings&& other) noexcept : map(std::move(other.map)) { other.map.clear(); }
    PluginRings& operator=(PluginRings&& other) noexcept;
    ~PluginRings();
    NodeMap<std::shared_ptr<plugins::param_ring::ParamRing>> map;

   private:
    void forget_all() noexcept;
  };
  PluginRings param_rings;
  // Plugin nodes whose instance was activated with registration.
  NodeSet registered_plugins;
  // Plugin nodes that failed to load during the current apply; the pipeline empties it before
  // it compiles the apply's graphs.
  NodeSet failed_plugins;
  // Nodes whose record changed in the current apply: the cells and flag they find take the
  // record's values, as an update would store them; the others keep their live values. The
  // pipeline fills it before it compiles the apply's graphs.
  NodeSet renewed;
  // Nodes the apply's graph has put into an edge that the graph that ran before it had: inserted
  // into a running output's graph, each comes in from its input, which stands for what its
  // consumers heard before. Filled like `renewed`.
  NodeSet inserted;
  // Nodes the graph that ran before the apply had with a record their instances take live
  // (adjustable_live): a swapped-in graph goes on with their running instances. Filled like
  // `renewed`.
  NodeSet kept;
  // Nodes the apply's graph has left out of a running chain, which it closes around them or
  // where a new node takes their place: compiled back in, each fades out to its input and then
  // passes it on. Filled like `renewed`.
  NodeSet departing;
  // Departing nodes whose place a new node takes, and those new nodes: the one fades out to
  // silence while the other comes in from silence. Filled like `renewed`.
  NodeSet replaced;
  NodeSet replacing;
};

}  // namespace tavrin::audio::effects
