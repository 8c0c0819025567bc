/*
 * Turns the device records into JSON for the interface and answers the native format from the
 * record's default values, whatever the arguments.
 */
#include "audio/device/device_info.h"

#include <nlohmann/json.hpp>

namespace tavrin::audio::device {

std::string_view debug_name(DeviceKind kind) noexcept { return kind == DeviceKind::Input ? "Input" : "Output"; }

NativeDeviceInfo native_device_info(DeviceKind, std::string_view) { return NativeDeviceInfo{}; }

nlohmann::ordered_json to_json(const DeviceInfo& info) {
  // An ordered object keeps keys as inserted, so the order of these assignments is the order
  // written.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  // The JSON tag is lower case ("input"), unlike debug_name's "Input".
  out["kind"] = json::tag_of(info.kind);
  return out;
}

nlohmann::ordered_json to_json(const NativeDeviceInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sampleRate"] = info.sample_rate;
  out["channels"] = info.channels;
  out["sampleFormat"] = info.sample_format;
  return out;
}

}  // namespace tavrin::audio::device
