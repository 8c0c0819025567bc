#pragma once

// The WebRTC session commands: each calls the session registry with its decoded arguments.
// "webrtc_buffer_ms", "webrtc_peer_stats", "webrtc_peer_pings" and "webrtc_set_peer_muted" run
// on the event loop and only try the peer table; the others are tasks.

#include "audio/graph/enumerations.h"
#include "commands/pipeline_commands.h"
#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> webrtc_session_state(std::shared_ptr<const Services> s, std::string node_id);
boost::asio::awaitable<Answer> webrtc_set_identity(std::shared_ptr<const Services> s, std::string node_id,
                                                   std::string name, std::uint32_t channels,
                                                   audio::graph::NetCodec codec, audio::graph::WebRtcProfile profile,
                                                   std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application);
Answer webrtc_buffer_ms(const Services& s, std::string node_id);
Answer webrtc_peer_stats(const Services& s, std::string node_id);
Answer webrtc_peer_pings(const Services& s, std::string node_id);
boost::asio::awaitable<Answer> webrtc_leave_room(std::shared_ptr<const Services> s, std::string node_id);
Answer webrtc_set_peer_muted(const Services& s, std::string node_id, std::string peer_id, bool muted);
boost::asio::awaitable<Answer> webrtc_disconnect_peer(std::shared_ptr<const Services> s, std::string node_id,
                                                      std::string peer_id);
// The manual handshake: an offer code, the answer code for it, and the answer applied.
boost::asio::awaitable<Answer> webrtc_create_offer(std::shared_ptr<const Services> s, std::string node_id,
                                                   std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application);
boost::asio::awaitable<Answer> webrtc_accept_offer(std::shared_ptr<const Services> s, std::string node_id,
                                                   std::string offer_code, std::uint32_t opus_bitrate,
                                                   audio::graph::OpusApplication application);
boost::asio::awaitable<Answer> webrtc_complete_handshake(std::shared_ptr<const Services> s, std::string node_id,
                                                         std::string answer_code);

}  // namespace tavrin::ipc
