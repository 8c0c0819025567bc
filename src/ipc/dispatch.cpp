#include "ipc/dispatch.h"

#include "commands/auth_commands.h"
#include "commands/device_commands.h"
#include "commands/log_commands.h"
#include "commands/pipeline_commands.h"
#include "commands/plugin_commands.h"
#include "commands/room_commands.h"
#include "commands/update_commands.h"
#include "commands/webrtc_session_commands.h"

#include <array>
#include <utility>
#include <variant>

namespace tavrin::ipc {

namespace {

using EventLoopBody = Answer (*)(const Services&, const nlohmann::json&);

struct Entry {
  CommandInfo info;
  std::variant<EventLoopBody, TaskBody> body;
};

constexpr Entry task(std::string_view name, Runs runs, TaskBody body) { return {{name, runs}, body}; }
constexpr Entry on_loop(std::string_view name, EventLoopBody body) { return {{name, Runs::EventLoop}, body}; }

// Registration order. A command joins the table when its body exists.
const std::array ENTRIES = {
    task("submit_debug_logs", Runs::Task, submit_debug_logs),
    on_loop("tts_stream_status", tts_stream_status),
    task("webrtc_session_state", Runs::Task, webrtc_session_state),
    task("webrtc_set_identity", Runs::Task, webrtc_set_identity),
    on_loop("net_sender_stats", net_sender_stats),
    on_loop("net_receiver_stats", net_receiver_stats),
    on_loop("net_receiver_release", net_receiver_release),
    task("net_receiver_listen", Runs::Task, net_receiver_listen),
    on_loop("webrtc_buffer_ms", webrtc_buffer_ms),
    on_loop("webrtc_peer_stats", webrtc_peer_stats),
    on_loop("webrtc_peer_pings", webrtc_peer_pings),
    task("webrtc_leave_room", Runs::Task, webrtc_leave_room),
    task("webrtc_join_room", Runs::Task, webrtc_join_room),
    task("webrtc_create_room", Runs::Task, webrtc_create_room),
    task("webrtc_remote_input_status", Runs::Task, webrtc_remote_input_status),
    on_loop("webrtc_set_peer_muted", webrtc_set_peer_muted),
    task("webrtc_disconnect_peer", Runs::Task, webrtc_disconnect_peer),
    task("webrtc_complete_handshake", Runs::Task, webrtc_complete_handshake),
    task("webrtc_accept_offer", Runs::Task, webrtc_accept_offer),
    task("webrtc_create_offer", Runs::Task, webrtc_create_offer),
    task("check_for_updates", Runs::Task, check_for_updates),
    task("diagnose_update_error", Runs::Task, diagnose_update_error),
    on_loop("unwatch_device_volume", unwatch_device_volume),
    on_loop("watch_device_volume", watch_device_volume),
    on_loop("set_device_volume", set_device_volume),
    on_loop("get_device_volume", get_device_volume),
    task("set_input_volume", Runs::BlockingPool, set_input_volume),
    task("set_audio_file_paused", Runs::BlockingPool, set_audio_file_paused),
    task("set_audio_file_loop", Runs::BlockingPool, set_audio_file_loop),
    task("seek_audio_file", Runs::BlockingPool, seek_audio_file),
    task("update_effect", Runs::BlockingPool, update_effect),
    task("reconcile_pipeline", Runs::BlockingPool, reconcile_pipeline),
    task("stop_pipeline", Runs::BlockingPool, stop_pipeline),
    task("start_pipeline", Runs::BlockingPool, start_pipeline),
    task("output_latency_ms", Runs::BlockingPool, output_latency_ms),
    task("active_pipeline_id", Runs::BlockingPool, active_pipeline_id),
    task("is_pipeline_running", Runs::BlockingPool, is_pipeline_running),
    on_loop("path_exists", path_exists),
    on_loop("check_capture_permission", check_capture_permission),
    on_loop("device_info", device_info),
    task("apply_virtual_devices", Runs::BlockingPool, apply_virtual_devices),
    on_loop("uninstall_virtual_driver", uninstall_virtual_driver),
    on_loop("install_virtual_driver", install_virtual_driver),
    on_loop("virtual_driver_status", virtual_driver_status),
    on_loop("get_app_icons", get_app_icons),
    on_loop("list_audio_applications", list_audio_applications),
    task("play_cue", Runs::BlockingPool, play_cue),
    on_loop("list_output_devices", list_output_devices),
    on_loop("list_input_devices", list_input_devices),
    on_loop("debug_panic", debug_panic),
    on_loop("clear_logs", clear_logs),
    on_loop("get_logs", get_logs),
    on_loop("take_crash_reports", take_crash_reports),
    task("plugin_status", Runs::BlockingPool, plugin_status),
    task("get_plugin_params", Runs::BlockingPool, get_plugin_params),
    task("get_plugin_state", Runs::BlockingPool, get_plugin_state),
    task("close_plugin_editor", Runs::BlockingPool, close_plugin_editor),
    task("open_plugin_editor", Runs::BlockingPool, open_plugin_editor),
    task("scan_plugins", Runs::BlockingPool, scan_plugins),
    task("tts_events", Runs::Task, tts_events),
    task("auth_select_team", Runs::Task, auth_select_team),
    task("auth_sign_out", Runs::Task, auth_sign_out),
    task("auth_cancel_login", Runs::Task, auth_cancel_login),
    task("auth_begin_login", Runs::Task, auth_begin_login),
    task("auth_status", Runs::Task, auth_status),
};

const std::array<CommandInfo, ENTRIES.size()> INFOS = [] {
  std::array<CommandInfo, ENTRIES.size()> infos{};
  for (std::size_t i = 0; i < ENTRIES.size(); ++i) infos[i] = ENTRIES[i].info;
  return infos;
}();

const Entry* find(std::string_view name) noexcept {
  for (const Entry& entry : ENTRIES) {
    if (entry.info.name == name) return &entry;
  }
  return nullptr;
}

boost::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<const Services> services, nlohmann::json args,
                                      Respond respond) {
  Answer answer = co_await body(std::move(services), std::move(args));
  respond(std::move(answer));
  co_return;
}

}  // namespace

std::span<const CommandInfo> command_table() noexcept { return INFOS; }

Dispatcher::Dispatcher(Services services) : services_(std::make_shared<const Services>(std::move(services))) {}

bool Dispatcher::dispatch(Invocation& invocation) {
  const Entry* entry = find(invocation.command);
  if (entry == nullptr) return false;
  if (const auto* body = std::get_if<EventLoopBody>(&entry->body)) {
    Respond respond = std::move(invocation.respond);
    respond((*body)(*services_, invocation.args));
    return true;
  }
  // Detached: the task answers its responder whenever its body ends.
  auto body = run_task(std::get<TaskBody>(entry->body), services_, std::move(invocation.args),
                       std::move(invocation.respond));
  services_->runtime->spawn(std::move(body));
  return true;
}

}  // namespace tavrin::ipc
