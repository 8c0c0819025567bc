/*
 * Reads and sets the volume of one output or input device through the PulseAudio client library,
 * and turns a reading into JSON. Each call opens its own connection, resolves the default aliases
 * to a real device name, sends its request under the connection's lock and waits once the lock is
 * released. The library's callbacks hand results back through slots on the caller's stack, so a
 * slot has to live until its request is finished. Reading and setting use the same cubic scale.
 */
#include "audio/volume/device_volume.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "audio/volume/pulse_connection.h"
#include "json/shortest_float.h"

namespace tavrin::audio::volume {

// Going through the shortest decimal text keeps 0.1f as 0.1; a direct widening to double would
// print 0.10000000149011612. JSON has no infinity or NaN, so those become null.
nlohmann::ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(tavrin::json::shortest(value).c_str(), nullptr);
}

nlohmann::ordered_json to_json(const DeviceVolume& volume) {
  return {{"scalar", f32_json(volume.scalar)},
          {"db", volume.db ? f32_json(*volume.db) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace tavrin::audio::volume

namespace tavrin::audio::volume::linux_os {

using device::DeviceKind;

namespace {

constexpr float MUTED_DB = -120.0f;

// At half of normal volume the linear factor is 0.125, whose cube root gives scalar 0.5, with
// about -18 dB. Above normal the scalar stops at 1 while the decibels go on rising. An unmuted
// device at zero volume has no finite decibel value, so db stays empty, unlike the fixed figure
// for a muted one.
DeviceVolume reading(bool muted, const pa_cvolume& channels) {
  if (muted) return {0.0f, MUTED_DB};
  const pa_volume_t average = pa_cvolume_avg(&channels);
  const double linear = pa_sw_volume_to_linear(average);
  const double db = pa_sw_volume_to_dB(average);
  // The library's linear factor is the cube of the volume's fraction of normal.
  DeviceVolume out{static_cast<float>(std::clamp(std::cbrt(linear), 0.0, 1.0)), std::nullopt};
  const auto db32 = static_cast<float>(db);
  if (std::isfinite(db32)) out.db = db32;
  return out;
}

// The library calls this for each entry and once more with a non-zero eol at the end or on an
// error. Ignoring that last call leaves the slot empty when the device does not exist.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* slot) {
  if (eol != 0 || info == nullptr) return;
  static_cast<pulse::ResultSlot<DeviceVolume>*>(slot)->put(reading(info->mute != 0, info->volume));
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* slot) {
  if (eol != 0 || info == nullptr) return;
  static_cast<pulse::ResultSlot<DeviceVolume>*>(slot)->put(reading(info->mute != 0, info->volume));
}

struct DefaultNames {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

// The server may have no default of one kind; that name then stays empty while the other is still
// usable.
void on_defaults(pa_context*, const pa_server_info* info, void* slot) {
  if (info == nullptr) return;
  DefaultNames names;
  if (info->default_sink_name != nullptr) names.sink = info->default_sink_name;
  if (info->default_source_name != nullptr) names.source = info->default_source_name;
  static_cast<pulse::ResultSlot<DefaultNames>*>(slot)->put(std::move(names));
}

void on_success(pa_context*, int success, void* slot) {
  static_cast<pulse::ResultSlot<bool>*>(slot)->put(success != 0);
}

// The C interface ends a name at its first NUL, which would name another device.
bool passable(std::string_view name) { return name.find('\0') == std::string_view::npos; }

}  // namespace

// The three aliases stand for the server's default of the given kind. Other names come back
// unchanged, without a check that the device exists.
std::optional<std::string> resolve_device(const pulse::Connection& connection, DeviceKind kind, std::string_view name) {
  if (name != "default" && name != "pipewire" && name != "sysdefault") return std::string(name);
  pulse::ResultSlot<DefaultNames> slot;
  pa_operation* request = nullptr;
  {
    pulse::Connection::Lock lock(connection);
    request = pa_context_get_server_info(connection.context(), on_defaults, &slot);
  }
  connection.wait(request);
  // An empty slot means the callback delivered nothing, so the result of the wait needs no look of
  // its own.
  const auto names = slot.take();
  if (!names) return std::nullopt;
  auto chosen = kind == DeviceKind::Output ? names->sink : names->source;
  if (chosen && chosen->empty()) return std::nullopt;
  return chosen;
}

// None covers every failure alike: an unusable name, no connection, no default device or no answer
// for the name.
std::optional<DeviceVolume> device_volume(DeviceKind kind, std::string_view name) {
  if (!passable(name)) return std::nullopt;
  const auto connection = pulse::Connection::open();
  if (!connection) return std::nullopt;
  const auto resolved = resolve_device(*connection, kind, name);
  if (!resolved) return std::nullopt;

  pulse::ResultSlot<DeviceVolume> slot;
  pa_operation* request = nullptr;
  {
    pulse::Connection::Lock lock(*connection);
    request = kind == DeviceKind::Output
                  ? pa_context_get_sink_info_by_name(connection->context(), resolved->c_str(), on_sink_info, &slot)
                  : pa_context_get_source_info_by_name(connection->context(), resolved->c_str(), on_source_info, &slot);
  }
  connection->wait(request);
  return slot.take();
}

// A scalar above zero sets the level and unmutes; anything else only mutes and leaves the stored
// level as it was. True means the server confirmed every request sent.
bool set_device_volume(DeviceKind kind, std::string_view name, float scalar) {
  if (!passable(name)) return false;
  // Written as a negation so that NaN mutes too; a plain "scalar <= 0" would let it through to the
  // volume.
  const bool mute = !(scalar > 0.0f);
  pa_cvolume channels{};
  if (!mute) {
    const float v = std::min(scalar, 1.0f);
    // The cube undoes the cube root taken when reading: 0.5 becomes 0.125 here and reads back as
    // 0.5.
    const float linear = v * v * v;
    pa_cvolume_set(&channels, PA_CHANNELS_MAX, pa_sw_volume_from_linear(static_cast<double>(linear)));
  }

  const auto connection = pulse::Connection::open();
  if (!connection) return false;
  const auto resolved = resolve_device(*connection, kind, name);
  if (!resolved) return false;

  pa_context* context = connection->context();
  const char* target = resolved->c_str();
  pulse::ResultSlot<bool> volume_verdict;
  pulse::ResultSlot<bool> mute_verdict;
  pa_operation* set_volume = nullptr;
  pa_operation* set_mute = nullptr;
  {
    pulse::Connection::Lock lock(*connection);
    if (kind == DeviceKind::Output) {
      // The level is requested before the unmuting, so the device does not first come back at its
      // old volume.
      if (!mute) set_volume = pa_context_set_sink_volume_by_name(context, target, &channels, on_success, &volume_verdict);
      set_mute = pa_context_set_sink_mute_by_name(context, target, mute ? 1 : 0, on_success, &mute_verdict);
    } else {
      if (!mute)
        set_volume = pa_context_set_source_volume_by_name(context, target, &channels, on_success, &volume_verdict);
      set_mute = pa_context_set_source_mute_by_name(context, target, mute ? 1 : 0, on_success, &mute_verdict);
    }
  }
  // Both requests are waited for even when the first one fails, so neither outlives its slot.
  bool accepted = true;
  // When muting, no volume request exists and the mute verdict alone decides. An empty slot counts
  // as a refusal.
  if (!mute) accepted = connection->wait(set_volume) && volume_verdict.take().value_or(false);
  const bool mute_accepted = connection->wait(set_mute) && mute_verdict.take().value_or(false);
  return accepted && mute_accepted;
}

}  // namespace tavrin::audio::volume::linux_os
