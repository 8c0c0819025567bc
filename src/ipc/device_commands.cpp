/*
 * Answers the commands about audio devices, network audio statistics, cues and virtual devices. A
 * body that takes arguments decodes them from the JSON one by one, returns the text of the first
 * that fails, and only then calls into the audio or commands code. The outcome becomes an Answer:
 * JSON for a result, null where there is nothing to report, a text for a failure. The plain
 * functions have their answer when they return, while the coroutines share ownership of the
 * services, and two of them hand their work to the runtime's blocking pool.
 */
#include "ipc/device_commands.h"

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
#include "json/command_args.h"
#include "logs/log.h"

namespace tavrin::ipc {

namespace {

using audio::device::DeviceKind;

// The two arguments of every device command.
struct DeviceArgs {
  DeviceKind kind;
  std::string name;
};
// Kind is decoded before name, so a call with both wrong is told about `kind`. The command name is
// passed along for the error text.
std::expected<DeviceArgs, std::string> device_args(std::string_view command, const nlohmann::json& args) {
  const auto call = json::CommandArgs::of(args);
  auto kind = json::decode_arg<DeviceKind>(command, call, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto name = json::decode_arg<std::string>(command, call, "name");
  if (!name) return std::unexpected(name.error());
  return DeviceArgs{*kind, std::move(*name)};
}

std::expected<std::string, std::string> node_id_arg(std::string_view command, const nlohmann::json& args) {
  return json::decode_arg<std::string>(command, json::CommandArgs::of(args), "nodeId");
}

Answer device_list(const std::expected<std::vector<audio::device::DeviceInfo>, error::AppError>& list) {
  if (!list) return std::unexpected(list.error().display());
  // Made an array from the start, so that an empty list is answered as [] and not as null, which a
  // default JSON value would be.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : *list) out.push_back(audio::device::to_json(info));
  return out;
}

}  // namespace

Answer net_sender_stats(const Services&, const nlohmann::json& args) {
  auto node_id = node_id_arg("net_sender_stats", args);
  if (!node_id) return std::unexpected(node_id.error());
  const auto stats = audio::netaudio::sender::stats(*node_id);
  // No statistics for this node is a normal outcome: the answer is null, not a rejection.
  if (!stats) return nullptr;
  // An ordered_json keeps its keys in the order they are assigned, so reordering these lines
  // changes what the page receives.
  nlohmann::ordered_json out;
  out["bytes"] = stats->bytes;
  out["packets"] = stats->packets;
  return out;
}

Answer net_receiver_stats(const Services&, const nlohmann::json& args) {
  auto node_id = node_id_arg("net_receiver_stats", args);
  if (!node_id) return std::unexpected(node_id.error());
  const auto stats = audio::netaudio::receiver::stats(*node_id);
  // Null both for an id that never had a receiver and for one whose receiver has been released.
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

// Releasing an id that has no receiver is answered with null as well, so a caller may release
// without asking first.
Answer net_receiver_release(const Services&, const nlohmann::json& args) {
  auto node_id = node_id_arg("net_receiver_release", args);
  if (!node_id) return std::unexpected(node_id.error());
  audio::netaudio::receiver::release(*node_id);
  return nullptr;
}

// Never makes a session: a pair no graph streams is answered as idle.
Answer tts_stream_status(const Services&, const nlohmann::json& args) {
  const auto call = json::CommandArgs::of(args);
  auto event_id = json::decode_arg<std::string>("tts_stream_status", call, "eventId");
  if (!event_id) return std::unexpected(event_id.error());
  auto language = json::decode_arg<std::string>("tts_stream_status", call, "language");
  if (!language) return std::unexpected(language.error());
  // The key can be refused, and that error is answered. From here on the ids come from the key and
  // not from the raw arguments, both for the lookup and for the idle status, so the two kinds of
  // answer name the pair in the same form.
  auto key = audio::tts_stream::key_of(*event_id, *language);
  if (!key) return std::unexpected(key.error().display());
  auto status = audio::tts_stream::sessions().status_of(key->event_id, key->language);
  if (!status) {
    status.emplace();  // idle
    status->event_id = key->event_id;
    status->language = key->language;
  }
  // The status is serialised as text first. Parsing it into an ordered_json keeps the key order of
  // that text, which a plain json value would sort by name.
  return nlohmann::ordered_json::parse(audio::tts_stream::to_json_text(*status));
}

// The arguments are taken by value, so they live in the coroutine's frame and do not depend on the
// caller once the task is started.
boost::asio::awaitable<Answer> net_receiver_listen(std::shared_ptr<const Services> s, nlohmann::json args) {
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>("net_receiver_listen", call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  // The range is checked by the type: 70000 does not fit and is rejected with a text that names
  // u16, while 0 is accepted.
  auto port = json::decode_arg<std::uint16_t>("net_receiver_listen", call, "port");
  if (!port) co_return std::unexpected(port.error());
  (void)audio::netaudio::receiver::get_or_create(*s->runtime, std::move(*node_id), *port, std::nullopt);
  co_return nullptr;
}

Answer unwatch_device_volume(const Services&, const nlohmann::json& args) {
  auto a = device_args("unwatch_device_volume", args);
  if (!a) return std::unexpected(a.error());
  commands::unwatch_device_volume(a->kind, a->name);
  return nullptr;
}

Answer watch_device_volume(const Services& s, const nlohmann::json& args) {
  auto a = device_args("watch_device_volume", args);
  if (!a) return std::unexpected(a.error());
  if (auto done = commands::watch_device_volume(s.app, a->kind, a->name); !done)
    return std::unexpected(done.error().display());
  return nullptr;
}

Answer set_device_volume(const Services&, const nlohmann::json& args) {
  auto a = device_args("set_device_volume", args);
  if (!a) return std::unexpected(a.error());
  // Decoded after kind and name, which makes the order of complaints kind, name, scalar.
  auto scalar = json::decode_arg<float>("set_device_volume", json::CommandArgs::of(args), "scalar");
  if (!scalar) return std::unexpected(scalar.error());
  if (auto done = commands::set_device_volume(a->kind, a->name, *scalar); !done)
    return std::unexpected(done.error().display());
  return nullptr;
}

Answer get_device_volume(const Services&, const nlohmann::json& args) {
  auto a = device_args("get_device_volume", args);
  if (!a) return std::unexpected(a.error());
  return commands::get_device_volume(a->kind, a->name);
}

Answer path_exists(const Services&, const nlohmann::json& args) {
  auto path = json::decode_arg<std::string>("path_exists", json::CommandArgs::of(args), "path");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;  // follows links: a broken one, like any failure, is false
  // The overload with an error code reports a failed lookup through `ec` where the other one would
  // throw, so an unreadable path gives an answer and not an exception.
  return std::filesystem::exists(std::filesystem::status(*path, ec));
}

Answer check_capture_permission(const Services&, const nlohmann::json&) {
  const auto permission = audio::permission::check_capture_permission();
  return audio::permission::to_json(permission);
}

Answer device_info(const Services&, const nlohmann::json& args) {
  auto a = device_args("device_info", args);
  if (!a) return std::unexpected(a.error());
  return audio::device::to_json(audio::device::native_device_info(a->kind, a->name));
}

boost::asio::awaitable<Answer> apply_virtual_devices(std::shared_ptr<const Services> s, nlohmann::json args) {
  auto devices = json::decode_arg<std::vector<audio::virtual_device::VirtualDeviceConfig>>(
      "apply_virtual_devices", json::CommandArgs::of(args), "devices");
  if (!devices) co_return std::unexpected(devices.error());
  // The job runs on another thread, so it owns all it uses: copies of the sender and the app
  // handle, and the device list moved out of the decoded argument. Nothing in it refers to this
  // coroutine's frame.
  auto job = [tx = s->state->engine_tx, app = s->app, devices = std::move(*devices)]() {
    return commands::apply_virtual_devices(tx, app, devices);
  };
  auto done = co_await s->runtime->spawn_blocking(std::move(job));
  // Two results are nested here. The outer one says whether the job ran to its end, the inner one
  // whether the command succeeded, and the inner one may be looked at only after the outer one has
  // been checked.
  if (!done) co_return std::unexpected(std::string("virtual device task failed"));
  if (!*done) co_return std::unexpected(done->error());
  co_return nullptr;
}

Answer uninstall_virtual_driver(const Services&, const nlohmann::json&) {
  commands::uninstall_virtual_driver();
  return nullptr;
}

// Nothing has to be installed: the virtual output devices are PipeWire sinks.
Answer install_virtual_driver(const Services&, const nlohmann::json&) { return nullptr; }

Answer virtual_driver_status(const Services&, const nlohmann::json&) { return commands::virtual_driver_status(); }

Answer get_app_icons(const Services&, const nlohmann::json& args) {
  auto ids = json::decode_arg<std::vector<std::string>>("get_app_icons", json::CommandArgs::of(args), "bundleIds");
  if (!ids) return std::unexpected(ids.error());
  return commands::get_app_icons(*ids);
}

Answer list_audio_applications(const Services&, const nlohmann::json&) {
  auto list = commands::list_audio_applications();
  if (!list) return std::unexpected(list.error().display());
  // The list sits inside the expected, so returning it without the move would copy it.
  return std::move(*list);
}

// The arguments are decoded as deviceId, muted, gain, beep, and nothing is played unless all four
// are good.
boost::asio::awaitable<Answer> play_cue(std::shared_ptr<const Services> s, nlohmann::json args) {
  const auto call = json::CommandArgs::of(args);
  auto device = json::decode_arg<std::string>("play_cue", call, "deviceId");
  if (!device) co_return std::unexpected(device.error());
  auto muted = json::decode_arg<bool>("play_cue", call, "muted");
  if (!muted) co_return std::unexpected(muted.error());
  auto gain = json::decode_arg<float>("play_cue", call, "gain");
  if (!gain) co_return std::unexpected(gain.error());
  auto beep = json::decode_arg<bool>("play_cue", call, "beep");
  if (!beep) co_return std::unexpected(beep.error());
  // Blocks for the cue's length: on the blocking pool.
  auto job = [device = std::move(*device), muted = *muted, gain = *gain, beep = *beep] {
    // Here beep comes before gain, unlike in the decoding above. Bool and float convert to each
    // other silently, so a swapped pair would still compile.
    return audio::pipeline::cue::play(device, muted, beep, gain);
  };
  auto done = co_await s->runtime->spawn_blocking(std::move(job));
  // Wrapped as a stream error, so the page reads "audio stream error: cue task failed", whereas
  // apply_virtual_devices answers its task failure as bare text.
  if (!done) co_return std::unexpected(error::AppError::stream("cue task failed").display());
  if (!*done) co_return std::unexpected(done->error().display());
  co_return nullptr;
}

Answer list_output_devices(const Services&, const nlohmann::json&) {
  return device_list(audio::device::list_output_devices());
}

Answer list_input_devices(const Services&, const nlohmann::json&) {
  return device_list(audio::device::list_input_devices());
}

}  // namespace tavrin::ipc
