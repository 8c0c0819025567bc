/*
 * Finds the body for a command name and runs it. ENTRIES pairs each name with either a plain
 * function or a coroutine, and most of these are template wrappers that decode the JSON arguments,
 * answer the first decoding error themselves, and otherwise pass the values on to the real body.
 * Dispatcher::dispatch() looks the name up, then either calls the function and answers before it
 * returns, or wraps the coroutine in run_task and spawns it on the runtime. Services are held
 * through a shared pointer, which each started task copies. INFOS repeats the names and modes for
 * command_table().
 */
#include "ipc/dispatch.h"

#include "commands/auth_commands.h"
#include "commands/device_commands.h"
#include "commands/log_commands.h"
#include "commands/pipeline_commands.h"
#include "commands/plugin_commands.h"
#include "commands/room_commands.h"
#include "commands/update_commands.h"
#include "commands/webrtc_session_commands.h"

#include "audio/graph/enumerations.h"
#include "audio/graph/graph_spec.h"
#include "ipc/args.h"

#include <array>
#include <utility>
#include <variant>

namespace tavrin::ipc {

namespace {

using EventLoopBody = Answer (*)(const Services&, const nlohmann::json&);

// What dispatch() does depends on the alternative held in `body`, not on `info.runs`. Task and
// BlockingPool entries are spawned in the same way, so labelling a command BlockingPool moves
// nothing: its body has to hand over the waiting itself.
struct Entry {
  CommandInfo info;
  std::variant<EventLoopBody, TaskBody> body;
};

// The arguments with readers of their own.
template <auto Decode>
struct Decoded {
  using type = typename decltype(Decode(std::string_view{}, std::declval<const json::CommandArgs&>()))::value_type;
  // The key is not passed, since the reader knows its own. `type` above is taken from the reader's
  // return type in an unevaluated expression: a reader that returns a result of T gives T, without
  // being called.
  static auto decode(std::string_view command, const json::CommandArgs& call) { return Decode(command, call); }
};
using Graph = Decoded<audio::graph::decode_graph_arg>;
using Codec = Decoded<audio::graph::decode_codec>;
using Profile = Decoded<audio::graph::decode_profile>;
using OpusApplication = Decoded<audio::graph::decode_opus_application>;

// The name and the body are template parameters, not captured values, so each command gets a
// function of its own whose plain pointer fits EventLoopBody.
template <Key Name, auto Body, typename... As>
Answer decoded_on_loop(const Services& s, const nlohmann::json& args) {
  auto decoded = decode_args<As...>(Name.view(), json::CommandArgs::of(args));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The tuple is unpacked into separate parameters in list order, so the order of As has to match
  // the parameters of Body. The values are moved out, and `decoded` must not be read afterwards.
  return std::apply([&](auto&... values) { return Body(s, std::move(values)...); }, *decoded);
}

// The decoding is part of the coroutine, so it happens once the spawned task runs and not inside
// dispatch(). An argument error is therefore answered by the task, like any other result.
template <Key Name, auto Body, typename... As>
boost::asio::awaitable<Answer> decoded_task(std::shared_ptr<const Services> s, nlohmann::json args) {
  auto decoded = decode_args<As...>(Name.view(), json::CommandArgs::of(args));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // A named awaitable, not a temporary of the co_await expression: g++ 12 may destroy those twice.
  auto body = std::apply([&](auto&... values) { return Body(std::move(s), std::move(values)...); }, *decoded);
  // `decoded` and `s` stay in this frame while the body is awaited, so a body that takes its
  // parameters by reference still finds them alive.
  Answer answer = co_await std::move(body);
  co_return answer;
}

// A body that receives the arguments `As` decoded, in that order; the first failure answers.
template <Key Name, auto Body, typename... As>
Entry task(Runs runs) {
  // The table name and the name used in argument errors come from the same template argument, so
  // the two cannot drift apart.
  return {{Name.view(), runs}, &decoded_task<Name, Body, As...>};
}
template <Key Name, auto Body, typename... As>
Entry on_loop() {
  // The mode is fixed here, since this wrapper is a plain function and can only run inside
  // dispatch().
  return {{Name.view(), Runs::EventLoop}, &decoded_on_loop<Name, Body, As...>};
}

// A body that takes its call whole and decodes its own arguments.
Entry task(std::string_view name, Runs runs, TaskBody body) { return {{name, runs}, body}; }

using Bitrate = Arg<"opusBitrate", std::uint32_t>;
using Kind = Arg<"kind", audio::device::DeviceKind>;

// Registration order. A command joins the table when its body exists.
const std::array ENTRIES = {
    task<"submit_debug_logs", submit_debug_logs, Arg<"payload", json::Value>>(Runs::Task),
    on_loop<"tts_stream_status", tts_stream_status, Text<"eventId">, Text<"language">>(),
    task<"webrtc_session_state", webrtc_session_state, Text<"nodeId">>(Runs::Task),
    task<"webrtc_set_identity", webrtc_set_identity, Text<"nodeId">, Text<"name">, Arg<"channels", std::uint32_t>,
         Codec, Profile, Bitrate, OpusApplication>(Runs::Task),
    on_loop<"net_sender_stats", net_sender_stats, Text<"nodeId">>(),
    on_loop<"net_receiver_stats", net_receiver_stats, Text<"nodeId">>(),
    on_loop<"net_receiver_release", net_receiver_release, Text<"nodeId">>(),
    task<"net_receiver_listen", net_receiver_listen, Text<"nodeId">, Arg<"port", std::uint16_t>>(Runs::Task),
    on_loop<"webrtc_buffer_ms", webrtc_buffer_ms, Text<"nodeId">>(),
    on_loop<"webrtc_peer_stats", webrtc_peer_stats, Text<"nodeId">>(),
    on_loop<"webrtc_peer_pings", webrtc_peer_pings, Text<"nodeId">>(),
    task<"webrtc_leave_room", webrtc_leave_room, Text<"nodeId">>(Runs::Task),
    task<"webrtc_join_room", webrtc_join_room, Text<"nodeId">, Text<"roomCode">, Bitrate, OpusApplication,
         Text<"passwordHash">>(Runs::Task),
    task<"webrtc_create_room", webrtc_create_room, Text<"nodeId">, Bitrate, OpusApplication, Profile,
         Text<"passwordHash">>(Runs::Task),
    task<"webrtc_remote_input_status", webrtc_remote_input_status>(Runs::Task),
    on_loop<"webrtc_set_peer_muted", webrtc_set_peer_muted, Text<"nodeId">, Text<"peerId">, Arg<"muted", bool>>(),
    task<"webrtc_disconnect_peer", webrtc_disconnect_peer, Text<"nodeId">, Text<"peerId">>(Runs::Task),
    task<"webrtc_complete_handshake", webrtc_complete_handshake, Text<"nodeId">, Text<"answerCode">>(Runs::Task),
    task<"webrtc_accept_offer", webrtc_accept_offer, Text<"nodeId">, Text<"offerCode">, Bitrate, OpusApplication>(
        Runs::Task),
    task<"webrtc_create_offer", webrtc_create_offer, Text<"nodeId">, Bitrate, OpusApplication>(Runs::Task),
    task<"check_for_updates", check_for_updates>(Runs::Task),
    task<"diagnose_update_error", diagnose_update_error>(Runs::Task),
    on_loop<"unwatch_device_volume", unwatch_device_volume, Kind, Text<"name">>(),
    on_loop<"watch_device_volume", watch_device_volume, Kind, Text<"name">>(),
    on_loop<"set_device_volume", set_device_volume, Kind, Text<"name">, Arg<"scalar", float>>(),
    on_loop<"get_device_volume", get_device_volume, Kind, Text<"name">>(),
    task<"set_input_volume", set_input_volume, Text<"nodeId">, Arg<"scalar", float>>(Runs::BlockingPool),
    task<"set_audio_file_paused", set_audio_file_paused, Text<"nodeId">, Arg<"paused", bool>>(Runs::BlockingPool),
    task<"set_audio_file_loop", set_audio_file_loop, Text<"nodeId">, Arg<"enabled", bool>>(Runs::BlockingPool),
    task<"seek_audio_file", seek_audio_file, Text<"nodeId">, Arg<"frame", std::int64_t>>(Runs::BlockingPool),
    task<"update_effect", update_effect, Text<"nodeId">, Arg<"data", json::Value>>(Runs::BlockingPool),
    task<"reconcile_pipeline", reconcile_pipeline, Graph>(Runs::BlockingPool),
    task<"stop_pipeline", stop_pipeline>(Runs::BlockingPool),
    task<"start_pipeline", start_pipeline, Text<"pipelineId">, Graph>(Runs::BlockingPool),
    task<"output_latency_ms", output_latency_ms>(Runs::BlockingPool),
    task<"active_pipeline_id", active_pipeline_id>(Runs::BlockingPool),
    task<"is_pipeline_running", is_pipeline_running>(Runs::BlockingPool),
    on_loop<"path_exists", path_exists, Text<"path">>(),
    on_loop<"check_capture_permission", check_capture_permission>(),
    on_loop<"device_info", device_info, Kind, Text<"name">>(),
    task<"apply_virtual_devices", apply_virtual_devices,
         Arg<"devices", std::vector<audio::virtual_device::VirtualDeviceConfig>>>(Runs::BlockingPool),
    on_loop<"uninstall_virtual_driver", uninstall_virtual_driver>(),
    on_loop<"install_virtual_driver", install_virtual_driver>(),
    on_loop<"virtual_driver_status", virtual_driver_status>(),
    on_loop<"get_app_icons", get_app_icons, Arg<"bundleIds", std::vector<std::string>>>(),
    on_loop<"list_audio_applications", list_audio_applications>(),
    task<"play_cue", play_cue, Text<"deviceId">, Arg<"muted", bool>, Arg<"gain", float>, Arg<"beep", bool>>(
        Runs::BlockingPool),
    on_loop<"list_output_devices", list_output_devices>(),
    on_loop<"list_input_devices", list_input_devices>(),
    on_loop<"debug_panic", debug_panic>(),
    on_loop<"clear_logs", clear_logs>(),
    on_loop<"get_logs", get_logs>(),
    on_loop<"take_crash_reports", take_crash_reports>(),
    task<"plugin_status", plugin_status, Text<"nodeId">>(Runs::BlockingPool),
    task<"get_plugin_params", get_plugin_params, Text<"nodeId">>(Runs::BlockingPool),
    task<"get_plugin_state", get_plugin_state, Text<"nodeId">>(Runs::BlockingPool),
    task<"close_plugin_editor", close_plugin_editor, Text<"nodeId">>(Runs::BlockingPool),
    task<"open_plugin_editor", open_plugin_editor, Text<"nodeId">, Text<"title">>(Runs::BlockingPool),
    task<"scan_plugins", scan_plugins>(Runs::BlockingPool),
    task<"tts_events", tts_events>(Runs::Task),
    task("auth_select_team", Runs::Task, auth_select_team),
    task<"auth_sign_out", auth_sign_out>(Runs::Task),
    task<"auth_cancel_login", auth_cancel_login>(Runs::Task),
    task<"auth_begin_login", auth_begin_login>(Runs::Task),
    task<"auth_status", auth_status>(Runs::Task),
};

// Filled at start-up from ENTRIES. Both are in this file and are initialised from top to bottom,
// so this has to stay below the table.
const std::array<CommandInfo, ENTRIES.size()> INFOS = [] {
  std::array<CommandInfo, ENTRIES.size()> infos{};
  for (std::size_t i = 0; i < ENTRIES.size(); ++i) infos[i] = ENTRIES[i].info;
  return infos;
}();

// A linear scan, with the first match winning. The comparison covers length and case, so "get_logs
// " and "Get_logs" both miss. The pointer refers to the static table and stays valid.
const Entry* find(std::string_view name) noexcept {
  for (const Entry& entry : ENTRIES) {
    if (entry.info.name == name) return &entry;
  }
  return nullptr;
}

// All parameters are taken by value, because the task outlives the dispatch() call that starts it.
// The responder is kept in the frame and called once, after the body has produced its answer.
boost::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<const Services> services, nlohmann::json args,
                                      Respond respond) {
  Answer answer = co_await body(std::move(services), std::move(args));
  respond(std::move(answer));
  co_return;
}

}  // namespace

std::span<const CommandInfo> command_table() noexcept { return INFOS; }

// Moved into shared, constant storage: a running task keeps the services alive even when the
// dispatcher is destroyed first.
Dispatcher::Dispatcher(Services services) : services_(std::make_shared<const Services>(std::move(services))) {}

bool Dispatcher::dispatch(Invocation& invocation) {
  const Entry* entry = find(invocation.command);
  // Leaves before anything is moved out of the invocation, so the shell still has the responder it
  // needs to refuse the call.
  if (entry == nullptr) return false;
  if (const auto* body = std::get_if<EventLoopBody>(&entry->body)) {
    Respond respond = std::move(invocation.respond);
    // The body finishes first and the responder then runs on the calling thread, so both are over
    // when dispatch() returns.
    respond((*body)(*services_, invocation.args));
    return true;
  }
  // Detached: the task answers its responder whenever its body ends.
  auto body = run_task(std::get<TaskBody>(entry->body), services_, std::move(invocation.args),
                       std::move(invocation.respond));
  services_->runtime->spawn(std::move(body));
  // Means only that the task was started. Its answer may come before or after this return.
  return true;
}

}  // namespace tavrin::ipc
