#pragma once

// Hosting a room: one task per hosting node keeps a socket to the signaling service, answers
// every guest's join with an offer from a new host peer, trickles that peer's candidates to the
// guest and applies the guest's answer and candidates. It reconnects after every end, with a
// growing pause after failed attempts, and stops only when aborted. Peers outlive the socket:
// they belong to the node's session.

#include "audio/graph/enumerations.h"
#include "audio/signaling/peers.h"
#include "audio/webrtc/ice_server.h"
#include "auth/auth_manager.h"
#include "error/app_error.h"
#include "net/ws_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::audio::signaling {

// Where a room's ICE servers come from: a fixed list, or a dashboard-input relay bundle renewed
// through the account manager.
class HostIceSource {
 public:
  struct Dashboard {
    webrtc::IceServerBundle bundle;
    std::shared_ptr<auth::AuthManager> manager;
  };

  static HostIceSource fixed(std::vector<webrtc::IceServerConfig> servers) { return HostIceSource(std::move(servers)); }
  static HostIceSource dashboard(webrtc::IceServerBundle bundle, std::shared_ptr<auth::AuthManager> manager) {
    return HostIceSource(Dashboard{std::move(bundle), std::move(manager)});
  }

  bool is_dashboard() const noexcept { return std::holds_alternative<Dashboard>(source_); }
  const Dashboard* dashboard() const noexcept { return std::get_if<Dashboard>(&source_); }
  // Wall-clock milliseconds since the epoch (the account manager's clock for a dashboard room).
  std::uint64_t now_ms() const;

  // Renews the bundle when its refresh time has come, or always when forced; the old bundle
  // stays on failure. A fixed list never changes.
  boost::asio::awaitable<std::expected<void, error::AppError>> refresh_dashboard(bool force);
  // The servers for a new peer: the fixed list, or the bundle's when it has not expired.
  std::expected<std::vector<webrtc::IceServerConfig>, error::AppError> servers() const;

 private:
  explicit HostIceSource(std::variant<std::vector<webrtc::IceServerConfig>, Dashboard> source)
      : source_(std::move(source)) {}
  std::variant<std::vector<webrtc::IceServerConfig>, Dashboard> source_;
};

// The host's time limits and pauses.
// Joins offered and neither answered nor expired yet, at most; a join beyond them is ignored.
inline constexpr std::size_t MAX_UNANSWERED_JOINS = 16;

struct HostTimings {
  std::chrono::milliseconds connect_limit{20000};
  std::chrono::milliseconds reconnect_pause{1000};
  std::chrono::milliseconds backoff_unit{1000};  // pauses are 1, 2, 4, 8, 16, 30, 30 ... units
  std::chrono::milliseconds ping_every{30000};
  std::chrono::milliseconds credentials_every{30000};
  // A host peer whose guest has not answered by then is closed: an unanswered dashboard peer
  // would keep its relay allocation alive for good.
  std::chrono::milliseconds answer_limit{60000};
};

struct HostInputs {
  std::string room_code;
  std::string password_hash;
  std::string node_id;
  HostIceSource ice;
  std::uint32_t opus_bitrate = 0;
  graph::OpusApplication opus_application = graph::OpusApplication::Audio;
  PeerOps peers;
  std::string base = signaling_base();
  HostTimings timings{};
  std::vector<std::string> extra_root_certificates{};  // PEM, trusted beside the system roots
};

// The back-off pause after a failure when `retries` failures came before it, in units.
std::uint32_t backoff_units(std::uint32_t retries) noexcept;

// The host task's body; runs until aborted.
boost::asio::awaitable<void> host_loop(HostInputs inputs);

// Serves one open socket. Success when the socket ended or a send failed; an error when the
// dashboard credentials expired and could not be renewed.
boost::asio::awaitable<std::expected<void, error::AppError>> host_session(net::WsClient& ws, HostInputs& inputs);

}  // namespace tavrin::audio::signaling
