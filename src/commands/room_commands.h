#pragma once

// The room commands: hosting a room, joining one, and whether dashboard input is offered. The
// first two answer as soon as the node's session is marked; the signaling runs on in the task
// they hand to the session.

#include "audio/graph/enumerations.h"
#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> webrtc_join_room(std::shared_ptr<const Services> s, std::string node_id,
                                                std::string room_code, std::uint32_t opus_bitrate,
                                                audio::graph::OpusApplication application, std::string password_hash);
// The host's ICE servers are settled (for a dashboard room, through the sign-in) before anything changes.
boost::asio::awaitable<Answer> webrtc_create_room(std::shared_ptr<const Services> s, std::string node_id,
                                                  std::uint32_t opus_bitrate, audio::graph::OpusApplication application,
                                                  audio::graph::WebRtcProfile profile, std::string password_hash);
boost::asio::awaitable<Answer> webrtc_remote_input_status(std::shared_ptr<const Services> s);

}  // namespace tavrin::ipc
