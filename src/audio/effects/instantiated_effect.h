#pragma once

#include "audio/effects/effect_control.h"
#include "audio/effects/effect_registry.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/runtime_effect.h"
#include "audio/effects/waveform.h"

#include <cstdint>
#include <optional>

namespace tavrin::audio::effects {

// One effect instance made for an output graph, with what its making entered into the
// pipeline's registry, so that the pipeline can publish each control and handle once.
struct InstantiatedEffect {
  std::optional<EffectControl> control;  // only when this call created (and entered) the control
  RuntimeEffect effect;
  std::optional<level_meter::MeterHandle> meter;   // only when this call created the handle
  std::optional<lufs_meter::LufsHandle> lufs;      // only when this call created the handle
  std::optional<GrHandle> gr;                      // every limiter, compressor and noise gate instance
  std::optional<waveform::WaveformHandle> waveform;  // only when this call created the handle
  BypassFlag bypass;
  bool bypass_created = false;  // the flag is new and is to be published by node id
  bool full_width = false;      // the instance takes the node's whole block (plugins only)
  std::uint32_t latency_frames = 0;  // processing delay the instance adds
};

}  // namespace tavrin::audio::effects
