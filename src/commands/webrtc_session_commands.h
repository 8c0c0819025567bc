#pragma once

// The WebRTC session commands: each decodes its arguments and calls the session registry.
// "webrtc_buffer_ms", "webrtc_peer_stats", "webrtc_peer_pings" and "webrtc_set_peer_muted" run
// on the event loop and only try the peer table; the others are tasks.

#include "commands/pipeline_commands.h"
#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> webrtc_session_state(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> webrtc_set_identity(std::shared_ptr<const Services> s, nlohmann::json args);
Answer webrtc_buffer_ms(const Services& s, const nlohmann::json& args);
Answer webrtc_peer_stats(const Services& s, const nlohmann::json& args);
Answer webrtc_peer_pings(const Services& s, const nlohmann::json& args);
boost::asio::awaitable<Answer> webrtc_leave_room(std::shared_ptr<const Services> s, nlohmann::json args);
Answer webrtc_set_peer_muted(const Services& s, const nlohmann::json& args);
boost::asio::awaitable<Answer> webrtc_disconnect_peer(std::shared_ptr<const Services> s, nlohmann::json args);
// The manual handshake: an offer code, the answer code for it, and the answer applied.
boost::asio::awaitable<Answer> webrtc_create_offer(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> webrtc_accept_offer(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> webrtc_complete_handshake(std::shared_ptr<const Services> s, nlohmann::json args);

}  // namespace tavrin::ipc
