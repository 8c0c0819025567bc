#pragma once

// The room commands: hosting a room, joining one, and whether dashboard input is offered. The
// first two answer as soon as the node's session is marked; the signaling runs on in the task
// they hand to the session.

#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> webrtc_join_room(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> webrtc_create_room(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> webrtc_remote_input_status(std::shared_ptr<const Services> s, nlohmann::json args);

}  // namespace tavrin::ipc
