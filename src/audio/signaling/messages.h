#pragma once

// What both sides of a room share: the JSON messages of the signaling socket, the three socket
// addresses, the host's upgrade request and the room code.
//
// The room code and password hash travel inside the socket address. Both are checked against the
// URL-unreserved characters before an address is formed, so a typed code cannot add or replace a
// query parameter ("&role=host"); what passes is inserted as it is, unescaped. The address, the
// upgrade request and the admission ticket are never logged: error texts keep only the socket
// library's reason.

#include "audio/webrtc/handshake.h"
#include "auth/service_records.h"
#include "error/app_error.h"
#include "net/http_types.h"
#include "net/ws_client.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::signaling {

// A received message. Null reads as absent; unknown keys are skipped.
struct InMsg {
  std::string type;
  std::optional<std::string> join_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> reason;
  friend bool operator==(const InMsg&, const InMsg&) = default;
};

// An ICE candidate as the WebRTC stack produces and accepts it.
using CandidateInit = webrtc::handshake::CandidateInit;

// None without "candidate"; otherwise copies of the four candidate keys.
std::optional<CandidateInit> candidate_init(const InMsg& msg);

// A message to send: absent keys are left out, never written as null.
struct OutMsg {
  std::string type;
  std::optional<std::string> join_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  // "candidate" with the four candidate keys as `c` has them, and the join id when given.
  static OutMsg of_candidate(const CandidateInit& c, std::optional<std::string> join_id = std::nullopt);
};

// Compact, keys in the order "type", "joinId", "peerId", "sdp", "candidate", "sdpMid",
// "sdpMLineIndex", "usernameFragment".
std::string to_text(const OutMsg& msg);

// One received socket event as a message: text as it is, binary and pong payloads when they are
// UTF-8, a close by its reason. None for anything unreadable (not UTF-8, not JSON, a repeated key,
// a wrong type, no "type"); nothing is logged.
std::optional<InMsg> parse_msg(const net::WsEvent& event);
std::optional<InMsg> parse_text(std::string_view text);

// Sends one text message and waits until it is written: "signaling: {}" with the socket's reason.
boost::asio::awaitable<std::expected<void, error::AppError>> send_msg(net::WsClient& ws, const OutMsg& msg);

// "signaling: {}" around the socket error's reason, without the address.
error::AppError socket_error(const net::WsError& error);

// The signaling base address: the build setting, or TAVRIN_SIGNALING_BASE when set. A plain ws://
// base is accepted for a loopback host only; anything else falls back to the build setting.
std::string signaling_base();
// Whether `base` may serve as the base (wss://, or ws:// on a loopback host; no trailing slash).
bool acceptable_base(std::string_view base);

// "{base}/ws/{code}?role=host&passwordHash={hash}", with "&profile=dashboard-input&aud={aud}"
// for a dashboard-input host; "signaling: invalid room code" / "invalid password hash" /
// "invalid admission audience" when one holds a character outside the URL-unreserved set.
std::expected<std::string, error::AppError> host_address(std::string_view base, std::string_view room_code,
                                                         std::string_view password_hash,
                                                         std::optional<std::string_view> audience);
// "{base}/ws/{code}?role=guest&passwordHash={hash}", checked the same way.
std::expected<std::string, error::AppError> guest_address(std::string_view base, std::string_view room_code,
                                                          std::string_view password_hash);

// The upgrade request of a host: its address and the headers it adds.
struct HostRequest {
  std::string address;
  std::vector<net::HttpHeader> headers;
};

// The address must parse; an admission must not expire within 5 s of `now_ms` and its
// "Bearer {ticket}" must be a valid header value. The ticket goes only into Authorization.
std::expected<HostRequest, error::AppError> host_request(
    std::string address, const std::optional<auth::RemoteInputSignalingAdmission>& admission, std::uint64_t now_ms);

inline constexpr std::string_view ROOM_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Six characters, each exactly uniform over the alphabet (rejection sampling on the OS's random
// source, or on `draw` when given). Fails with "room code: no random bytes" when the source
// gives nothing (`draw` answering none).
std::expected<std::string, error::AppError> random_room_code();
std::expected<std::string, error::AppError> random_room_code(const std::function<std::optional<std::uint32_t>()>& draw);

}  // namespace tavrin::audio::signaling
