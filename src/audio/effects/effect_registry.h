#pragma once

#include "audio/effects/effect_control.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/seeded_hash.h"
#include "audio/effects/waveform.h"
#include "util/atomic_f32.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
  NodeMap<EffectControl> controls;
  NodeMap<BypassFlag> bypass;
  NodeMap<level_meter::MeterHandle> meters;
  NodeMap<lufs_meter::LufsHandle> lufs;
  NodeMap<std::shared_ptr<util::AtomicF32>> gr;  // gain-reduction cells of the dynamics nodes
  NodeMap<waveform::WaveformHandle> waveforms;
  // Plugin nodes whose instance was activated with registration.
  NodeSet registered_plugins;
  // Plugin nodes that failed to load during the current apply; the pipeline empties it before
  // it compiles the apply's graphs.
  NodeSet failed_plugins;
};

}  // namespace tavrin::audio::effects
