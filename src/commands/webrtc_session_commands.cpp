/*
 * Fits the session registry and the handshake functions to the Answer type: failures are passed on
 * as their display text, commands with nothing to report answer null, and peer tables become
 * objects keyed by peer id. The coroutines take their strings by value, so these live in the
 * coroutine frame across a co_await and can be moved on. A manual handshake runs create_offer on
 * one side, accept_offer with that code on the other, and complete_handshake with the answer code
 * back on the first.
 */
#include "commands/webrtc_session_commands.h"

#include "audio/graph/enumerations.h"
#include "audio/webrtc/handshake.h"
#include "audio/webrtc/registry.h"
#include "commands/webrtc_figures.h"

#include <string>

namespace tavrin::ipc {

namespace registry = audio::webrtc::registry;

boost::asio::awaitable<Answer> webrtc_session_state(std::shared_ptr<const Services>, std::string node_id) {
  co_return registry::to_json(co_await registry::session_state(std::move(node_id)));
}

boost::asio::awaitable<Answer> webrtc_set_identity(std::shared_ptr<const Services>, std::string node_id,
                                                   std::string name, std::uint32_t channels,
                                                   audio::graph::NetCodec codec, audio::graph::WebRtcProfile profile,
                                                   std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application) {
  (void)registry::get_or_create(node_id, opus_bitrate, application);
  // The session was made just before if there was none, so that the identity has one to be set on.
  // The node id is needed by both calls and is therefore not moved into the first.
  registry::set_identity(node_id, std::move(name), channels, codec, profile);
  co_return nullptr;
}

Answer webrtc_buffer_ms(const Services&, std::string node_id) { return commands::webrtc_buffer_ms(node_id); }

Answer webrtc_peer_stats(const Services&, std::string node_id) {
  // Set to an object explicitly: a default-made JSON value is null, and a node without peers must
  // answer {}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, stats] : commands::webrtc_peer_stats(node_id)) out[peer] = commands::to_json(stats);
  return out;
}

Answer webrtc_peer_pings(const Services&, std::string node_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [peer, ping] : registry::peer_pings(node_id)) out[peer] = ping;
  return out;
}

boost::asio::awaitable<Answer> webrtc_leave_room(std::shared_ptr<const Services>, std::string node_id) {
  co_await registry::leave_room(std::move(node_id));
  co_return nullptr;
}

Answer webrtc_set_peer_muted(const Services&, std::string node_id, std::string peer_id, bool muted) {
  // The answer is null whatever the registry did, so the caller cannot tell from it whether the
  // peer was found.
  registry::set_peer_muted(node_id, peer_id, muted);
  return nullptr;
}

boost::asio::awaitable<Answer> webrtc_disconnect_peer(std::shared_ptr<const Services>, std::string node_id,
                                                      std::string peer_id) {
  // Fails for a node without a session; a peer id that the session does not know still answers
  // null.
  auto done = co_await registry::disconnect_peer(std::move(node_id), std::move(peer_id));
  if (!done) co_return std::unexpected(done.error().display());
  co_return nullptr;
}

boost::asio::awaitable<Answer> webrtc_create_offer(std::shared_ptr<const Services>, std::string node_id,
                                                   std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application) {
  auto offer = co_await audio::webrtc::handshake::create_offer(std::move(node_id), opus_bitrate, application);
  if (!offer) co_return std::unexpected(offer.error().display());
  // Here peerId is the connection id made with the offer; webrtc_accept_offer fills the same key
  // from guest_peer_id.
  co_return nlohmann::json{{"offerCode", std::move(offer->code)}, {"peerId", std::move(offer->connection_id)}};
}

boost::asio::awaitable<Answer> webrtc_accept_offer(std::shared_ptr<const Services>, std::string node_id,
                                                   std::string offer_code, std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application) {
  auto answer = co_await audio::webrtc::handshake::accept_offer(std::move(node_id), std::move(offer_code), opus_bitrate,
                                                                application);
  if (!answer) co_return std::unexpected(answer.error().display());
  co_return nlohmann::json{{"answerCode", std::move(answer->code)}, {"peerId", std::move(answer->guest_peer_id)}};
}

boost::asio::awaitable<Answer> webrtc_complete_handshake(std::shared_ptr<const Services>, std::string node_id,
                                                         std::string answer_code) {
  auto done = co_await audio::webrtc::handshake::complete_handshake(std::move(node_id), std::move(answer_code));
  if (!done) co_return std::unexpected(done.error().display());
  co_return nullptr;
}

}  // namespace tavrin::ipc
