#include "commands/webrtc_session_commands.h"

#include "audio/graph/enumerations.h"
#include "audio/webrtc/handshake.h"
#include "audio/webrtc/registry.h"
#include "commands/webrtc_figures.h"
#include "json/command_args.h"

#include <string>

namespace tavrin::ipc {

namespace registry = audio::webrtc::registry;

namespace {

json::Result<std::string> text_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  return json::decode_arg<std::string>(command, json::CommandArgs::of(args), key);
}

}  // namespace

boost::asio::awaitable<Answer> webrtc_session_state(std::shared_ptr<const Services>, nlohmann::json args) {
  auto node_id = text_arg("webrtc_session_state", args, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  co_return registry::to_json(co_await registry::session_state(std::move(*node_id)));
}

boost::asio::awaitable<Answer> webrtc_set_identity(std::shared_ptr<const Services>, nlohmann::json args) {
  constexpr std::string_view COMMAND = "webrtc_set_identity";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  auto name = json::decode_arg<std::string>(COMMAND, call, "name");
  if (!name) co_return std::unexpected(name.error());
  auto channels = json::decode_arg<std::uint32_t>(COMMAND, call, "channels");
  if (!channels) co_return std::unexpected(channels.error());
  auto codec = audio::graph::decode_codec(COMMAND, call);
  if (!codec) co_return std::unexpected(codec.error());
  auto profile = audio::graph::decode_profile(COMMAND, call);
  if (!profile) co_return std::unexpected(profile.error());
  auto bitrate = json::decode_arg<std::uint32_t>(COMMAND, call, "opusBitrate");
  if (!bitrate) co_return std::unexpected(bitrate.error());
  auto application = audio::graph::decode_opus_application(COMMAND, call);
  if (!application) co_return std::unexpected(application.error());
  (void)registry::get_or_create(*node_id, *bitrate, *application);
  registry::set_identity(*node_id, std::move(*name), *channels, *codec, *profile);
  co_return nullptr;
}

Answer webrtc_buffer_ms(const Services&, const nlohmann::json& args) {
  auto node_id = text_arg("webrtc_buffer_ms", args, "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  return commands::webrtc_buffer_ms(*node_id);
}

Answer webrtc_peer_stats(const Services&, const nlohmann::json& args) {
  auto node_id = text_arg("webrtc_peer_stats", args, "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, stats] : commands::webrtc_peer_stats(*node_id)) out[peer] = commands::to_json(stats);
  return out;
}

Answer webrtc_peer_pings(const Services&, const nlohmann::json& args) {
  auto node_id = text_arg("webrtc_peer_pings", args, "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, ping] : registry::peer_pings(*node_id)) out[peer] = ping;
  return out;
}

boost::asio::awaitable<Answer> webrtc_leave_room(std::shared_ptr<const Services>, nlohmann::json args) {
  auto node_id = text_arg("webrtc_leave_room", args, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  co_await registry::leave_room(std::move(*node_id));
  co_return nullptr;
}

Answer webrtc_set_peer_muted(const Services&, const nlohmann::json& args) {
  constexpr std::string_view COMMAND = "webrtc_set_peer_muted";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  auto peer_id = json::decode_arg<std::string>(COMMAND, call, "peerId");
  if (!peer_id) return std::unexpected(peer_id.error());
  auto muted = json::decode_arg<bool>(COMMAND, call, "muted");
  if (!muted) return std::unexpected(muted.error());
  registry::set_peer_muted(*node_id, *peer_id, *muted);
  return nullptr;
}

boost::asio::awaitable<Answer> webrtc_disconnect_peer(std::shared_ptr<const Services>, nlohmann::json args) {
  constexpr std::string_view COMMAND = "webrtc_disconnect_peer";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  auto peer_id = json::decode_arg<std::string>(COMMAND, call, "peerId");
  if (!peer_id) co_return std::unexpected(peer_id.error());
  auto done = co_await registry::disconnect_peer(std::move(*node_id), std::move(*peer_id));
  if (!done) co_return std::unexpected(done.error().display());
  co_return nullptr;
}

boost::asio::awaitable<Answer> webrtc_create_offer(std::shared_ptr<const Services>, nlohmann::json args) {
  constexpr std::string_view COMMAND = "webrtc_create_offer";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  auto bitrate = json::decode_arg<std::uint32_t>(COMMAND, call, "opusBitrate");
  if (!bitrate) co_return std::unexpected(bitrate.error());
  auto application = audio::graph::decode_opus_application(COMMAND, call);
  if (!application) co_return std::unexpected(application.error());
  auto offer = co_await audio::webrtc::handshake::create_offer(std::move(*node_id), *bitrate, *application);
  if (!offer) co_return std::unexpected(offer.error().display());
  co_return nlohmann::json{{"offerCode", std::move(offer->code)}, {"peerId", std::move(offer->connection_id)}};
}

boost::asio::awaitable<Answer> webrtc_accept_offer(std::shared_ptr<const Services>, nlohmann::json args) {
  constexpr std::string_view COMMAND = "webrtc_accept_offer";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  auto code = json::decode_arg<std::string>(COMMAND, call, "offerCode");
  if (!code) co_return std::unexpected(code.error());
  auto bitrate = json::decode_arg<std::uint32_t>(COMMAND, call, "opusBitrate");
  if (!bitrate) co_return std::unexpected(bitrate.error());
  auto application = audio::graph::decode_opus_application(COMMAND, call);
  if (!application) co_return std::unexpected(application.error());
  auto answer =
      co_await audio::webrtc::handshake::accept_offer(std::move(*node_id), std::move(*code), *bitrate, *application);
  if (!answer) co_return std::unexpected(answer.error().display());
  co_return nlohmann::json{{"answerCode", std::move(answer->code)}, {"peerId", std::move(answer->guest_peer_id)}};
}

boost::asio::awaitable<Answer> webrtc_complete_handshake(std::shared_ptr<const Services>, nlohmann::json args) {
  constexpr std::string_view COMMAND = "webrtc_complete_handshake";
  const auto call = json::CommandArgs::of(args);
  auto node_id = json::decode_arg<std::string>(COMMAND, call, "nodeId");
  if (!node_id) co_return std::unexpected(node_id.error());
  auto code = json::decode_arg<std::string>(COMMAND, call, "answerCode");
  if (!code) co_return std::unexpected(code.error());
  auto done = co_await audio::webrtc::handshake::complete_handshake(std::move(*node_id), std::move(*code));
  if (!done) co_return std::unexpected(done.error().display());
  co_return nullptr;
}

}  // namespace tavrin::ipc
