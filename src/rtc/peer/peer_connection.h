#pragma once

// A data-channel-only WebRTC peer connection: the ICE agent's selected pair carries DTLS, DTLS
// carries one SCTP association, SCTP carries the data channels. Offer/answer as in JSEP
// (RFC 8829), reduced to one m=application section.
//
// Every method may be called from any runtime task; the stack itself lives on one strand, and
// the handlers run there (they must not block; no method here waits on a handler).

#include "ice/network_type.h"
#include "rtc/datachannel/data_channel.h"
#include "rtc/sdp/session_description.h"
#include "vnet/net.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
  std::string username;
  std::string credential;  // secret: never logged
};

struct PeerConfiguration {
  std::vector<IceServer> ice_servers;
  std::vector<ice::network_type::NetworkType> network_types = {ice::network_type::NetworkType::Udp4};
  std::shared_ptr<vnet::Net> net;  // none: the host's network
  // Multicast DNS candidates are never gathered or resolved.
};

// W3C RTCPeerConnectionState, derived from the ICE and DTLS states.
enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(PeerConnectionState state) noexcept;

enum class SdpType : std::uint8_t { Offer, Answer };

struct Description {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

class PeerConnection {
 public:
  // The candidate line ("candidate:..."), or "" once gathering is complete.
  using CandidateHandler = std::function<void(std::string)>;
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;
  using StateHandler = std::function<void(PeerConnectionState)>;

  // From a runtime task. A fresh certificate and ICE agent. Error texts from either.
  static boost::asio::awaitable<std::expected<std::shared_ptr<PeerConnection>, std::string>> create(
      PeerConfiguration config);
  // Destroy it before its runtime; close() first for an orderly end.
  ~PeerConnection();

  boost::asio::awaitable<std::expected<Description, std::string>> create_offer();
  // Needs a remote offer: "no remote offer".
  boost::asio::awaitable<std::expected<Description, std::string>> create_answer();
  // Starts gathering the first time.
  boost::asio::awaitable<std::expected<void, std::string>> set_local_description(Description description);
  // Parse errors as texts ("missing a=ice-ufrag", ...).
  boost::asio::awaitable<std::expected<void, std::string>> set_remote_description(Description description);
  // A trickled remote candidate line; "" (end of candidates) is accepted and ignored.
  boost::asio::awaitable<std::expected<void, std::string>> add_ice_candidate(std::string candidate);
  // The local description with every candidate gathered so far; nullopt before one is set.
  boost::asio::awaitable<std::optional<Description>> local_description();

  // Opens once the connection is up.
  boost::asio::awaitable<std::expected<std::shared_ptr<DataChannel>, std::string>> create_data_channel(
      DataChannelInit init);

  void on_local_candidate(CandidateHandler handler);
  void on_data_channel(ChannelHandler handler);
  void on_state(StateHandler handler);
  PeerConnectionState state() const noexcept;

  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::rtc
