/*
 * Starts the signaling for joining or hosting a WebRTC room and reports whether dashboard input is
 * enabled. Both starting commands first check what they depend on, then mark the node in the
 * registry, spawn the signaling coroutine and attach its task to the node. They do not wait for a
 * connection: a join answers null and a new room answers its code, while later progress belongs to
 * the spawned task.
 */
#include "commands/room_commands.h"

#include "audio/graph/enumerations.h"
#include "audio/signaling/guest.h"
#include "audio/signaling/host.h"
#include "audio/webrtc/registry.h"

#include <string>

namespace tavrin::ipc {

namespace {

using boost::asio::awaitable;
namespace registry = audio::webrtc::registry;
namespace signaling = audio::signaling;
using audio::graph::OpusApplication;
using audio::graph::WebRtcProfile;

constexpr std::string_view NOT_ENABLED = "Dovaro dashboard input is not enabled for this environment or account.";

// The answer when a service that the command depends on is absent; it names both, so the caller
// sees which one was needed.
Answer unmanaged(std::string_view field, std::string_view command) {
  return std::unexpected(fmt::format("state not managed for field `{}` on command `{}`", field, command));
}

}  // namespace

awaitable<Answer> webrtc_join_room(std::shared_ptr<const Services> s, std::string node_id, std::string room_code,
                                   std::uint32_t opus_bitrate, OpusApplication application, std::string password_hash) {
  if (!s->room_peers) co_return unmanaged("peers", "webrtc_join_room");

  // Marked before the task is spawned, so the node already shows "joining" when signaling begins.
  // No room code is recorded for a guest.
  registry::mark_room(node_id, opus_bitrate, application, WebRtcProfile::Collaborator, "joining", std::nullopt);
  signaling::GuestInputs inputs;
  inputs.node_id = node_id;
  inputs.room_code = std::move(room_code);
  inputs.password_hash = std::move(password_hash);
  inputs.opus_bitrate = opus_bitrate;
  inputs.opus_application = application;
  inputs.peers = *s->room_peers;
  registry::set_signaling_task(node_id, s->runtime->spawn(signaling::join_task(std::move(inputs))));
  co_return nullptr;
}

awaitable<Answer> webrtc_create_room(std::shared_ptr<const Services> s, std::string node_id, std::uint32_t opus_bitrate,
                                     OpusApplication application, WebRtcProfile profile, std::string password_hash) {
  constexpr std::string_view COMMAND = "webrtc_create_room";
  if (!s->room_peers) co_return unmanaged("peers", COMMAND);

  // Nothing changes until the source of the room's ICE servers is settled.
  std::optional<signaling::HostIceSource> ice;
  // A collaborator room takes its servers from the peers and needs no sign-in; the other branch
  // needs the auth manager and two awaited calls, each of which can end the command.
  if (profile == WebRtcProfile::Collaborator) {
    ice = signaling::HostIceSource::fixed(s->room_peers->collaborator_ice_servers());
  } else {
    auto manager = s->auth ? s->auth->manager : nullptr;
    if (!manager) co_return unmanaged("auth", COMMAND);
    auto enabled = co_await manager->remote_input_rollout_enabled();
    if (!enabled) co_return std::unexpected(enabled.error().display());
    // The line above caught a failed query; this one catches a successful query whose answer is
    // no.
    if (!*enabled) co_return std::unexpected(error::AppError::validation(std::string(NOT_ENABLED)).display());
    auto bundle = co_await manager->remote_input_ice_config();
    if (!bundle) co_return std::unexpected(bundle.error().display());
    ice = signaling::HostIceSource::dashboard(std::move(*bundle), std::move(manager));
  }
  // Drawn before the node is marked, so a failure here leaves the registry as it was.
  auto drawn = signaling::random_room_code();
  if (!drawn) co_return std::unexpected(drawn.error().display());
  std::string code = std::move(*drawn);
  registry::mark_room(node_id, opus_bitrate, application, profile, "hosting", code);
  // Filled by position, so the order must follow the fields of `HostInputs`. The code is copied
  // because it is also the answer.
  signaling::HostInputs inputs{
      code, std::move(password_hash), node_id, std::move(*ice), opus_bitrate, application, *s->room_peers};
  registry::set_signaling_task(node_id, s->runtime->spawn(signaling::host_loop(std::move(inputs))));
  co_return code;
}

awaitable<Answer> webrtc_remote_input_status(std::shared_ptr<const Services> s) {
  auto manager = s->auth ? s->auth->manager : nullptr;
  if (!manager) co_return unmanaged("auth", "webrtc_remote_input_status");
  auto enabled = co_await manager->remote_input_rollout_enabled();
  if (!enabled) co_return std::unexpected(enabled.error().display());
  nlohmann::ordered_json out;
  out["enabled"] = *enabled;
  // Both keys are present in either case: enabled gives a null reason, disabled gives false with
  // the text.
  out["reason"] = *enabled ? nlohmann::ordered_json(nullptr)
                           : nlohmann::ordered_json("Not enabled for this environment or account.");
  co_return out;
}

}  // namespace tavrin::ipc
