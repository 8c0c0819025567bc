#pragma once

// Joining a room as a guest: up to three attempts, each on a socket of its own, from the host's
// offer to a connected peer; the peer then stays in the node's session and the socket closes.

#include "audio/graph/enumerations.h"
#include "audio/signaling/peers.h"
#include "error/app_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tavrin::audio::signaling {

inline constexpr std::string_view ERROR_EVENT = "audio://webrtc_error";
inline constexpr int JOIN_ATTEMPTS = 3;

struct GuestTimings {
  std::chrono::milliseconds connect_limit{20000};     // opening the socket, as the host has
  std::chrono::milliseconds offer_limit{20000};       // for the host's offer, once the socket is open
  std::chrono::milliseconds connect_deadline{20000};  // after the answer went out
  std::chrono::milliseconds tick{250};
};

struct GuestInputs {
  std::string node_id;
  std::string room_code;
  std::string password_hash;
  std::uint32_t opus_bitrate = 0;
  graph::OpusApplication opus_application = graph::OpusApplication::Audio;
  PeerOps peers;
  std::string base = signaling_base();
  GuestTimings timings{};
  std::vector<std::string> extra_root_certificates{};
};

enum class AttemptOutcome : std::uint8_t { Connected, NotConnected };

boost::asio::awaitable<std::expected<AttemptOutcome, error::AppError>> guest_attempt(const GuestInputs& inputs);
// The attempts; "could not connect after 3 attempts" when none connected.
boost::asio::awaitable<std::expected<void, error::AppError>> guest_join(GuestInputs inputs);
// The join task: guest_join, and on failure an error record and "audio://webrtc_error".
boost::asio::awaitable<void> join_task(GuestInputs inputs);

}  // namespace tavrin::audio::signaling
