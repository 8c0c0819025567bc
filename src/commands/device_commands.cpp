/*
 * Adapts the device, volume, LAN audio, speech stream and virtual device calls to the command
 * interface: decoded arguments go into the audio or commands layer, and the result comes back as a
 * JSON answer. Null stands for success without data, and in the two statistics commands for a node
 * that has no statistics. Typed application errors leave as their display text. Applying virtual
 * devices and playing a cue run on the blocking pool, in jobs that own their data, while the
 * coroutine waits for the result.
 */
#include "commands/device_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/device/device_info.h"
#include "audio/device/device_lists.h"
#include "audio/netaudio/receiver/net_receiver.h"
#include "audio/netaudio/sender/net_sender.h"
#include "audio/permission/capture_permission.h"
#include "audio/pipeline/cue/cue.h"
#include "audio/tts_stream/session.h"
#include "audio/virtual_device/virtual_device.h"
#include "commands/app_commands.h"
#include "commands/virtual_device_commands.h"
#include "commands/volume_commands.h"
#include "logs/log.h"

namespace tavrin::ipc {

using audio::device::DeviceKind;

namespace {

// Shared by the input and output pickers. An empty list answers [], not null, because the value
// starts as an array.
Answer device_list(const std::expected<std::vector<audio::device::DeviceInfo>, error::AppError>& list) {
  if (!list) return std::unexpected(list.error().display());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : *list) out.push_back(audio::device::to_json(info));
  return out;
}

}  // namespace

Answer net_sender_stats(const Services&, std::string node_id) {
  const auto stats = audio::netaudio::sender::stats(node_id);
  // A node without statistics is not an error: null lets the interface tell it from a node whose
  // counters are still zero.
  if (!stats) return nullptr;
  nlohmann::ordered_json out;
  out["bytes"] = stats->bytes;
  out["packets"] = stats->packets;
  return out;
}

Answer net_receiver_stats(const Services&, std::string node_id) {
  const auto stats = audio::netaudio::receiver::stats(node_id);
  if (!stats) return nullptr;
  nlohmann::ordered_json out;
  out["bytes"] = stats->bytes;
  out["packets"] = stats->packets;
  out["lost"] = stats->lost;
  out["channels"] = stats->channels;
  out["bufferMs"] = stats->buffer_ms;
  out["refused"] = stats->refused;
  out["concealed"] = stats->concealed;
  return out;
}

Answer net_receiver_release(const Services&, std::string node_id) {
  audio::netaudio::receiver::release(node_id);
  return nullptr;
}

// Never makes a session: a pair no graph streams is answered as idle.
Answer tts_stream_status(const Services&, std::string event_id, std::string language) {
  // The pair is checked first, and a refused one is answered with the error. From here on the
  // key's own event id and language are used, both for the lookup and in the idle answer, so that
  // the two name the session alike.
  auto key = audio::tts_stream::key_of(event_id, language);
  if (!key) return std::unexpected(key.error().display());
  auto status = audio::tts_stream::sessions().status_of(key->event_id, key->language);
  if (!status) {
    status.emplace();  // idle
    status->event_id = key->event_id;
    status->language = key->language;
  }
  // The status arrives as text; parsing it into ordered_json keeps its key order in the answer.
  return nlohmann::ordered_json::parse(audio::tts_stream::to_json_text(*status));
}

boost::asio::awaitable<Answer> net_receiver_listen(std::shared_ptr<const Services> s, std::string node_id,
                                                   std::uint16_t port) {
  (void)audio::netaudio::receiver::get_or_create(*s->runtime, std::move(node_id), port, std::nullopt);
  co_return nullptr;
}

Answer unwatch_device_volume(const Services&, DeviceKind kind, std::string name) {
  // The commands:: prefix matters here and in the volume functions below: without it the name
  // would find the function of this namespace instead of the typed one.
  commands::unwatch_device_volume(kind, name);
  return nullptr;
}

Answer watch_device_volume(const Services& s, DeviceKind kind, std::string name) {
  if (auto done = commands::watch_device_volume(s.app, kind, name); !done)
    return std::unexpected(done.error().display());
  return nullptr;
}

Answer set_device_volume(const Services&, DeviceKind kind, std::string name, float scalar) {
  if (auto done = commands::set_device_volume(kind, name, scalar); !done)
    return std::unexpected(done.error().display());
  return nullptr;
}

Answer get_device_volume(const Services&, DeviceKind kind, std::string name) {
  return commands::get_device_volume(kind, name);
}

Answer path_exists(const Services&, std::string path) {
  std::error_code ec;  // follows links: a broken one, like any failure, is false
  // With an error code, status does not throw but reports through the type it returns: not_found
  // for a missing path, none when the lookup failed. exists is false for both, so the code itself
  // is not read.
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

Answer check_capture_permission(const Services&) {
  const auto permission = audio::permission::check_capture_permission();
  return audio::permission::to_json(permission);
}

Answer device_info(const Services&, DeviceKind kind, std::string name) {
  return audio::device::to_json(audio::device::native_device_info(kind, name));
}

boost::asio::awaitable<Answer> apply_virtual_devices(std::shared_ptr<const Services> s,
                                                     std::vector<audio::virtual_device::VirtualDeviceConfig> devices) {
  // The job runs on another thread, so it takes copies of the command sender and the application
  // handle and moves the device list in, and refers to nothing in this coroutine's frame.
  auto job = [tx = s->state->engine_tx, app = s->app, devices = std::move(devices)]() {
    return commands::apply_virtual_devices(tx, app, devices);
  };
  auto done = co_await s->runtime->spawn_blocking(std::move(job));
  // Two layers of result: the outer one fails when the pool did not deliver the job's outcome, the
  // inner one is the answer of apply_virtual_devices itself. The outer must be tested first, since
  // *done exists only on success.
  if (!done) co_return std::unexpected(std::string("virtual device task failed"));
  if (!*done) co_return std::unexpected(done->error());
  co_return nullptr;
}

Answer uninstall_virtual_driver(const Services&) {
  commands::uninstall_virtual_driver();
  return nullptr;
}

// Nothing has to be installed: the virtual output devices are PipeWire sinks.
Answer install_virtual_driver(const Services&) { return nullptr; }

Answer virtual_driver_status(const Services&) { return commands::virtual_driver_status(); }

Answer get_app_icons(const Services&, std::vector<std::string> bundle_ids) {
  return commands::get_app_icons(bundle_ids);
}

Answer list_audio_applications(const Services&) {
  auto list = commands::list_audio_applications();
  if (!list) return std::unexpected(list.error().display());
  // The explicit move is needed because *list is not a local variable by name; a plain return
  // would copy the whole array.
  return std::move(*list);
}

boost::asio::awaitable<Answer> play_cue(std::shared_ptr<const Services> s, std::string device_id, bool muted,
                                        float gain, bool beep) {
  // Blocks for the cue's length: on the blocking pool.
  auto job = [device = std::move(device_id), muted, gain, beep] {
    // The order differs from the command's own: play takes beep before gain. bool and float
    // convert into each other silently, so swapped arguments would still compile.
    return audio::pipeline::cue::play(device, muted, beep, gain);
  };
  auto done = co_await s->runtime->spawn_blocking(std::move(job));
  // Wrapping the pool's failure as a stream error gives it the usual prefix: the interface reads
  // "audio stream error: cue task failed". An error from the cue itself keeps its own kind and
  // text.
  if (!done) co_return std::unexpected(error::AppError::stream("cue task failed").display());
  if (!*done) co_return std::unexpected(done->error().display());
  co_return nullptr;
}

Answer list_output_devices(const Services&) { return device_list(audio::device::list_output_devices()); }

Answer list_input_devices(const Services&) { return device_list(audio::device::list_input_devices()); }

}  // namespace tavrin::ipc
