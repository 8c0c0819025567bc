#pragma once

// The meter events: what the meter thread sends the interface for each handle in each tick.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/waveform.h"
#include "commands/app_handle.h"

namespace tavrin::audio::pipeline::meter {

// Shared copies of the running pipeline's four meter tables.
struct MeterHandles {
  std::vector<effects::level_meter::MeterHandle> meters;
  std::vector<effects::lufs_meter::LufsHandle> lufs_meters;
  std::vector<effects::GrHandle> gr_meters;
  std::vector<effects::waveform::WaveformHandle> waveforms;

  bool empty() const noexcept {
    return meters.empty() && lufs_meters.empty() && gr_meters.empty() && waveforms.empty();
  }
};

// A 32-bit float as a JSON number with its own shortest digits; null when it is not finite.
nlohmann::json f32_value(float value);

// "audio://meter" {nodeId, peaks, rms}; reading the handle lets its held peaks fall.
nlohmann::json level_payload(const effects::level_meter::MeterHandle& meter);
// The same as JSON text, the keys in that order: level_payload(meter).dump().
std::string level_payload_text(const effects::level_meter::MeterHandle& meter);
// "audio://lufs" {nodeId, momentary, shortterm, integrated, tpL, tpR, lra, rms, noiseFloor,
// samplePeak, dcOffset, correlation, clips}.
nlohmann::json lufs_payload(const effects::lufs_meter::LufsHandle& meter);
// "audio://gr" {nodeId, grLin}.
nlohmann::json gr_payload(const effects::GrHandle& meter);
// "audio://scope" {nodeId, channels, data (one array per channel, oldest first), sampleRate}.
nlohmann::json scope_payload(const effects::waveform::WaveformHandle& tap);
// The same from a snapshot: frames = samples / channels, a trailing partial frame left out.
nlohmann::json scope_payload(std::string_view node_id, std::uint32_t sample_rate,
                             const effects::waveform::WaveformSnapshot& snapshot);

// One tick: an event for every handle, whether or not it changed. Failed emissions are ignored.
void emit_meter_tick(commands::AppHandle& app, const MeterHandles& handles);

}  // namespace tavrin::audio::pipeline::meter
