#pragma once

// Making a collaborator session's peer connections and moving descriptions and candidates in
// and out of them, for both roads that carry them: room signaling sends each candidate as it
// comes (trickle), the manual codes wait for the whole gathering and pack one description.
//
// The offering side is the host: it makes the "audio" and "ctrl" channels. The answering side
// is the guest: it receives them. Every peer is registered in its session as soon as its
// connection exists, and a later failed step leaves it there; only the session's own
// operations remove peers.

#include "audio/graph/enumerations.h"
#include "audio/webrtc/ice_server.h"
#include "audio/webrtc/registry.h"
#include "error/app_error.h"
#include "rtc/peer/peer_connection.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::audio::webrtc {

// One public STUN server, "stun:{host}:19302". The host is the build's
// TAVRIN_COLLABORATOR_STUN_HOST, or the environment variable of that name when it is set.
std::vector<IceServerConfig> collaborator_ice_servers();

}  // namespace tavrin::audio::webrtc

namespace tavrin::audio::webrtc::handshake {

template <typename T>
using Result = std::expected<T, error::AppError>;
using PeerConnectionPtr = std::shared_ptr<rtc::PeerConnection>;

// A candidate as signaling carries it (RTCIceCandidateInit). Ours have the "candidate:" line,
// the media id "", index 0 and no user fragment.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

// Ends (Closed) when gathering ends.
using CandidateReceiver = runtime::Receiver<CandidateInit>;

struct HostPeer {
  std::string connection_id;
  PeerConnectionPtr connection;
};

struct TrickleOffer {
  std::string connection_id;
  std::string sdp;
  CandidateReceiver candidates;
};

struct TrickleAnswer {
  std::string guest_peer_id;
  std::string sdp;
  CandidateReceiver candidates;
};

// UDP over IPv4 only, no multicast DNS, data channels only. "new peer connection: {}".
boost::asio::awaitable<Result<PeerConnectionPtr>> new_peer_connection(std::vector<IceServerConfig> servers);

// A fresh connection id, the connection with its "audio" and "ctrl" channels wired, the peer in
// the session under that id. "create data channel: {}", "create ctrl channel: {}".
boost::asio::awaitable<Result<HostPeer>> new_host_peer(registry::SharedSession session,
                                                       std::vector<IceServerConfig> servers);

// A connection on the default servers whose incoming channels are wired, registered under the
// host's connection id (replacing a peer of that key).
boost::asio::awaitable<Result<PeerConnectionPtr>> new_guest_peer(std::string node_id, registry::SharedSession session,
                                                                 std::string connection_id);

// The bit rate and application matter only when the node's session is made here.
boost::asio::awaitable<Result<TrickleOffer>> create_offer_trickle(std::string node_id,
                                                                  std::vector<IceServerConfig> servers,
                                                                  std::uint32_t opus_bitrate,
                                                                  graph::OpusApplication opus_application);
boost::asio::awaitable<Result<TrickleAnswer>> accept_offer_trickle(std::string node_id, std::string connection_id,
                                                                   std::string offer_sdp, std::uint32_t opus_bitrate,
                                                                   graph::OpusApplication opus_application);

// The local description with every candidate gathered so far. "no local description".
boost::asio::awaitable<Result<std::string>> local_sdp(PeerConnectionPtr connection);

// Each installs the connection's one local-candidate handler, replacing the other's.
// Completes (or closes) at the end of gathering.
runtime::OneshotReceiver<std::monostate> gather_done(const PeerConnectionPtr& connection);
CandidateReceiver stream_candidates(const PeerConnectionPtr& connection);

// The pending host peer takes the guest's id as its peer id, then the answer. Validation
// "no WebRTC session for {}" / "no peer {} in session"; "parse answer SDP: {}",
// "set remote description: {}". The peer table stays locked until the answer is set.
boost::asio::awaitable<Result<void>> apply_answer(std::string node_id, std::string connection_id,
                                                  std::string guest_peer_id, std::string answer_sdp);
// "add ice candidate: {}" besides the look-up errors; an empty candidate ends the candidates.
boost::asio::awaitable<Result<void>> add_remote_candidate(std::string node_id, std::string connection_id,
                                                          CandidateInit candidate);

// "host={} mdns={} srflx={} relay={} other={}" over the a=candidate lines.
std::string candidate_summary(std::string_view sdp);

// The manual codes.
inline constexpr auto GATHERING_LIMIT = std::chrono::seconds(10);

struct OfferCode {
  std::string connection_id;
  std::string code;
};
struct AnswerCode {
  std::string guest_peer_id;
  std::string code;
};

// A host peer, all of its candidates, and the code of "{connection id}\n{offer}".
boost::asio::awaitable<Result<OfferCode>> create_offer(std::string node_id, std::uint32_t opus_bitrate,
                                                       graph::OpusApplication opus_application);
// The guest peer for a pasted offer code, and the code of "{connection id}\n{guest id}\n{answer}".
boost::asio::awaitable<Result<AnswerCode>> accept_offer(std::string node_id, std::string offer_code,
                                                        std::uint32_t opus_bitrate,
                                                        graph::OpusApplication opus_application);
// Applies a pasted answer code to its pending host peer.
boost::asio::awaitable<Result<void>> complete_handshake(std::string node_id, std::string answer_code);

}  // namespace tavrin::audio::webrtc::handshake
