#pragma once

#include "audio/input_bridge/input_bridge.h"
#include "audio/pipeline/input/input_handle.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/streams/atomic_f32.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::audio::pipeline {

// Input volumes are linear gains held to +-1e6 (+120 dB), so that no setting can make the audio
// infinite; a NaN is no volume at all.
inline constexpr float MAX_INPUT_VOLUME = 1.0e6f;

// The volume to store for `volume`: clamped to +-MAX_INPUT_VOLUME; none (store nothing) for NaN.
inline std::optional<float> usable_volume(float volume) noexcept {
  if (std::isnan(volume)) return std::nullopt;
  return std::clamp(volume, -MAX_INPUT_VOLUME, MAX_INPUT_VOLUME);
}

// One running input of the pipeline. Owned by the control thread; the capture or reader thread
// and the graph sources hold clones of the shared cells.
struct InputState {
  input::InputHandle handle;
  input_bridge::BroadcastTx bridge;  // fan-out to the consumer rings of the output graphs
  // Output id -> the bridge slots through which this input feeds that output's graph.
  std::unordered_map<std::string, std::vector<std::size_t>> routes;
  std::shared_ptr<streams::AtomicF32> volume;  // input gain, 1.0 unity; read once per block by every source
  std::shared_ptr<std::atomic<bool>> paused;  // audio files only, else null
  // Audio files only, else null: +1 on every seek, which makes the graph sources drop what they
  // hold.
  std::shared_ptr<std::atomic<std::uint64_t>> reset;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  // Device captures only, else null: set when the capture ends by itself.
  std::shared_ptr<output::DeviceEnd> device_end{};
};

}  // namespace tavrin::audio::pipeline
