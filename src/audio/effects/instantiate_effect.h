#pragma once

#include "audio/effects/effect_control.h"
#include "audio/effects/effect_registry.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/runtime_effect.h"
#include "audio/effects/waveform.h"
#include "audio/graph/valid_graph.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::audio::effects {

// One effect instance made for an output graph, with what its making entered into the
// pipeline's registry, so that the pipeline publishes each control and handle once.
struct InstantiatedEffect {
  std::optional<EffectControl> control;  // only when this call created (and entered) the control
  RuntimeEffect effect;
  std::optional<level_meter::MeterHandle> meter;     // only when this call created the handle
  std::optional<lufs_meter::LufsHandle> lufs;        // only when this call created the handle
  std::optional<GrHandle> gr;                        // every limiter, compressor and noise gate instance
  std::optional<waveform::WaveformHandle> waveform;  // only when this call created the handle
  BypassFlag bypass;
  bool bypass_created = false;       // the flag is new and is to be published by node id
  bool full_width = false;           // the instance takes the node's whole block (plugins only)
  std::uint32_t latency_frames = 0;  // processing delay the instance adds
};

// Whether this build has a processor for the kind of `spec`. The output-graph builder refuses
// a graph holding a kind without one; instantiate_effect must not be given such a kind.
bool runtime_supports(const graph::EffectSpec& spec) noexcept;

// Control thread: makes one instance of an effect or meter node, reusing the node's bypass
// flag, control (when of the same kind, with the values it holds) and meter handles from
// `registry` and entering what it makes. `offload` asks for heavy processors to run on an
// offload worker; `registering` marks the node's first instance and `width` its channel count
// (both read by plugin nodes only). Reports no errors.
InstantiatedEffect instantiate_effect(const graph::EffectSpec& spec, std::string_view node_id,
                                      std::uint32_t sample_rate, bool offload, bool registering,
                                      std::uint32_t width, EffectRegistry& registry);

// Whether a node whose record goes from `before` to `after` can keep its running instances: the
// kind is the same and every value that changed is one its instances read live from the node's
// cells and bypass flag (a limiter's look-ahead is not; no plugin's record is).
bool adjustable_live(const graph::EffectSpec& before, const graph::EffectSpec& after) noexcept;

// Control thread: stores the record's values into the node's cells and bypass flag, converted
// as an update converts them, so that running instances take them. False, and nothing stored,
// when the registry holds no cells of that kind for the node.
bool renew_live(const graph::EffectSpec& spec, std::string_view node_id, EffectRegistry& registry);

}  // namespace tavrin::audio::effects
