#pragma once

// The peer-connection steps the room tasks take, as one table: the room host and guest reach
// the handshake only through it, so the loops run the same over the WebRTC stack and over the
// session doubles of their tests.

#include "audio/graph/enumerations.h"
#include "audio/signaling/messages.h"
#include "audio/webrtc/handshake.h"
#include "audio/webrtc/ice_server.h"
#include "error/app_error.h"
#include "runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::audio::signaling {

// A host peer made for one join: its connection id, the offer, and its local candidates as they
// are gathered (the receiver ends with gathering); and a guest peer's answer to an offer.
using TrickleOffer = webrtc::handshake::TrickleOffer;
using TrickleAnswer = webrtc::handshake::TrickleAnswer;

template <typename T>
using Step = boost::asio::awaitable<std::expected<T, error::AppError>>;

struct PeerOps {
  // The default list of a collaborator room's host and of every guest.
  std::function<std::vector<webrtc::IceServerConfig>()> collaborator_ice_servers;
  // node id, ICE servers, Opus bit rate and application.
  std::function<Step<TrickleOffer>(std::string, std::vector<webrtc::IceServerConfig>, std::uint32_t,
                                   graph::OpusApplication)>
      create_offer_trickle;
  // node id, connection id, guest peer id, answer.
  std::function<Step<void>(std::string, std::string, std::string, std::string)> apply_answer;
  // node id, connection id, candidate.
  std::function<Step<void>(std::string, std::string, CandidateInit)> add_remote_candidate;
  // node id, connection id (the offer's "peerId"), offer, Opus bit rate and application.
  std::function<Step<TrickleAnswer>(std::string, std::string, std::string, std::uint32_t, graph::OpusApplication)>
      accept_offer_trickle;
};

// The steps over the WebRTC stack.
PeerOps handshake_peer_ops();

}  // namespace tavrin::audio::signaling
