/*
 * Fills every slot of the PeerOps table with a WebRTC handshake function, so a caller can invoke
 * any step without testing it for emptiness.
 */
#include "audio/signaling/peers.h"

namespace tavrin::audio::signaling {

PeerOps handshake_peer_ops() {
  namespace handshake = webrtc::handshake;
  PeerOps ops;
  ops.collaborator_ice_servers = webrtc::collaborator_ice_servers;
  ops.create_offer_trickle = handshake::create_offer_trickle;
  ops.apply_answer = handshake::apply_answer;
  ops.add_remote_candidate = handshake::add_remote_candidate;
  ops.accept_offer_trickle = handshake::accept_offer_trickle;
  return ops;
}

}  // namespace tavrin::audio::signaling
