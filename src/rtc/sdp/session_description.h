#pragma once

// The session description of a data-channel-only WebRTC connection: one
// `m=application 9 UDP/DTLS/SCTP webrtc-datachannel` section (RFC 8841) carrying the ICE
// credentials, the DTLS certificate fingerprint and role, and the SCTP parameters.
//
// write_sdp() produces what browsers expect of an offer or answer; parse_sdp() accepts what a
// browser writes (audio and video sections, unknown attributes, LF or CRLF line ends,
// session-level ICE and DTLS attributes) and takes the first data-channel section.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc {

// RFC 8842 a=setup: which side starts the DTLS handshake.
enum class DtlsSetup : std::uint8_t { Actpass, Active, Passive };
std::string_view to_string(DtlsSetup setup) noexcept;

struct SessionDescription {
  static constexpr std::uint16_t default_sctp_port = 5000;
  // RFC 8841 §6.1: a peer that writes no a=max-message-size accepts 64 KiB.
  static constexpr std::size_t default_max_message_size = 65536;

  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  // SHA-256 of the DER certificate, 32 upper-case hex pairs joined by ':'.
  std::string fingerprint;
  std::optional<DtlsSetup> setup;  // absent when the peer wrote none
  std::string mid = "0";
  std::uint16_t sctp_port = default_sctp_port;
  std::size_t max_message_size = default_max_message_size;
  // Each "candidate:..." value as an a=candidate line holds it.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

std::string write_sdp(const SessionDescription& description);

// The error is a text such as "missing a=ice-ufrag".
std::expected<SessionDescription, std::string> parse_sdp(std::string_view text);

// A 32-byte digest as an a=fingerprint value: "AB:01:...".
std::string format_fingerprint(std::span<const std::uint8_t, 32> digest);

}  // namespace tavrin::rtc
