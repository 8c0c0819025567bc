#include "audio/pipeline/meter/meter_events.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/shortest_float.h"

namespace tavrin::audio::pipeline::meter {

using nlohmann::json;

json f32_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double closest to the float's shortest decimal form, so that 0.1f reads 0.1.
  return std::strtod(tavrin::json::shortest(value).c_str(), nullptr);
}

namespace {

json f32_array(const std::vector<float>& values) {
  json out = json::array();
  for (const float v : values) out.push_back(f32_value(v));
  return out;
}

}  // namespace

namespace {

// What f32_value(value).dump() writes, without the value tree: the float's shortest digits, the
// exponent in the serializer's form ("1.5e-07", "3.4e+38"). Magnitudes from 1e15 up, where the
// two forms part ways on when to use an exponent, go through the tree.
void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::fabs(value) >= 1e15f) {
    out += f32_value(value).dump();
    return;
  }
  const std::string digits = tavrin::json::shortest(value);
  const auto e = digits.find('e');
  if (e == std::string::npos) {
    out += digits;
    return;
  }
  out.append(digits, 0, e + 1);
  std::string_view exponent(digits);
  exponent.remove_prefix(e + 1);
  const bool negative = exponent.front() == '-';
  if (negative) exponent.remove_prefix(1);
  out += negative ? '-' : '+';
  if (exponent.size() < 2) out += '0';
  out += exponent;
}

void append_f32_array(std::string& out, const std::vector<float>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_f32(out, values[i]);
  }
  out += ']';
}

}  // namespace

std::string level_payload_text(const effects::level_meter::MeterHandle& meter) {
  const effects::level_meter::LevelReading reading = meter.snapshot_and_decay();
  std::string out = R"({"nodeId":)";
  out += json(meter.node_id()).dump(-1, ' ', false, json::error_handler_t::replace);
  out += R"(,"peaks":)";
  append_f32_array(out, reading.peaks);
  out += R"(,"rms":)";
  append_f32_array(out, reading.rms);
  out += '}';
  return out;
}

json level_payload(const effects::level_meter::MeterHandle& meter) {
  const effects::level_meter::LevelReading reading = meter.snapshot_and_decay();
  return {{"nodeId", meter.node_id()}, {"peaks", f32_array(reading.peaks)}, {"rms", f32_array(reading.rms)}};
}

json lufs_payload(const effects::lufs_meter::LufsHandle& meter) {
  const auto& c = meter.cells();
  return {
      {"nodeId", meter.node_id()},
      {"momentary", f32_value(c.momentary.load())},
      {"shortterm", f32_value(c.shortterm.load())},
      {"integrated", f32_value(c.integrated.load())},
      {"tpL", f32_value(c.tp_left.load())},
      {"tpR", f32_value(c.tp_right.load())},
      {"lra", f32_value(c.lra.load())},
      {"rms", f32_value(c.rms.load())},
      {"noiseFloor", f32_value(c.noise_floor.load())},
      {"samplePeak", f32_value(c.sample_peak.load())},
      {"dcOffset", f32_value(c.dc_offset.load())},
      {"correlation", f32_value(c.correlation.load())},
      {"clips", c.clips.load(std::memory_order_relaxed)},
  };
}

json gr_payload(const effects::GrHandle& meter) {
  return {{"nodeId", meter.node_id}, {"grLin", f32_value(meter.cell->load())}};
}

json scope_payload(const effects::waveform::WaveformHandle& tap) {
  return scope_payload(tap.node_id(), tap.sample_rate(), tap.snapshot());
}

json scope_payload(std::string_view node_id, std::uint32_t sample_rate,
                   const effects::waveform::WaveformSnapshot& snapshot) {
  const std::size_t channels = std::max<std::size_t>(snapshot.channels, 1);
  const std::size_t frames = snapshot.samples.size() / channels;
  json data = json::array();
  for (std::size_t c = 0; c < channels; ++c) {
    json channel = json::array();
    for (std::size_t f = 0; f < frames; ++f) channel.push_back(f32_value(snapshot.samples[f * channels + c]));
    data.push_back(std::move(channel));
  }
  return {{"nodeId", node_id}, {"channels", channels}, {"data", std::move(data)}, {"sampleRate", sample_rate}};
}

void emit_meter_tick(commands::AppHandle& app, const MeterHandles& handles) {
  // As text: the level meters come every tick for every input and speaker, and building and
  // serialising their value trees was most of the tick's work. All of them go in one call, which
  // the headless tools turn into one write.
  if (!handles.meters.empty()) {
    std::vector<std::string> levels;
    levels.reserve(handles.meters.size());
    for (const auto& meter : handles.meters) levels.push_back(level_payload_text(meter));
    (void)app.emit_texts("audio://meter", levels);
  }
  for (const auto& meter : handles.lufs_meters) (void)app.emit("audio://lufs", lufs_payload(meter));
  for (const auto& meter : handles.gr_meters) (void)app.emit("audio://gr", gr_payload(meter));
  for (const auto& tap : handles.waveforms) (void)app.emit("audio://scope", scope_payload(tap));
}

}  // namespace tavrin::audio::pipeline::meter
