#pragma once

// Replies of the authenticated service calls and their readers: the text-to-speech event list,
// the text-to-speech media ticket, and the dashboard-input ICE configuration and signaling ticket.

#include "auth/protocol_error.h"
#include "error/app_error.h"
#include "json/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::auth {

struct TtsLanguageOption {
  std::string code;   // a normalised language tag
  std::string label;
  friend bool operator==(const TtsLanguageOption&, const TtsLanguageOption&) = default;
};

struct TtsEventOption {
  std::string id;
  std::string name;
  std::vector<TtsLanguageOption> languages;
  std::optional<std::string> provider;
  std::optional<bool> is_live;
  std::optional<bool> ready;
  std::optional<std::string> readiness_message;
  std::optional<std::string> default_language;
  friend bool operator==(const TtsEventOption&, const TtsEventOption&) = default;
};

// Lenient: a bare array or {"events": [...]}, several names per key; unusable entries skipped.
std::expected<std::vector<TtsEventOption>, error::AppError> parse_tts_events(json::Value reply);
// The command's result: every key in order, nulls written.
nlohmann::ordered_json tts_events_json(const std::vector<TtsEventOption>& events);

struct TtsStreamFormat {
  std::string encoding;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const TtsStreamFormat&, const TtsStreamFormat&) = default;
};

struct TtsStreamTicket {
  std::string ws_url;  // also "url", "wssUrl", "websocketUrl"
  std::string ticket;  // also "token"
  std::string demand_ws_url;
  std::string demand_event_id;
  std::string demand_ticket;
  std::string demand_client_id;
  std::string event_id;
  std::string language;
  std::optional<std::string> provider;
  TtsStreamFormat format;
  friend bool operator==(const TtsStreamTicket&, const TtsStreamTicket&) = default;
};

// Strict: aliases count as one field; a field twice, a missing one or a wrong type fails.
std::expected<TtsStreamTicket, std::string> read_tts_ticket(const json::Value& value);
// The ticket's checks against the request and the one playable format (mono 24 kHz s16le).
std::expected<void, TtsTicketFailure> check_tts_ticket(const TtsStreamTicket& ticket, std::string_view event_id,
                                                       std::string_view language);

}  // namespace tavrin::auth

#include "audio/webrtc/ice_server.h"

namespace tavrin::auth {

struct RemoteInputStatusResponse {
  bool enabled = false;
};
constexpr auto json_record(std::type_identity<RemoteInputStatusResponse>) {
  return json::record<RemoteInputStatusResponse>("RemoteInputStatusResponse",
                                                 json::field("enabled", &RemoteInputStatusResponse::enabled));
}

struct RemoteInputIceResponse {
  std::vector<audio::webrtc::IceServerConfig> ice_servers;
  std::string expires_at;  // RFC 3339
};
constexpr auto json_record(std::type_identity<RemoteInputIceResponse>) {
  return json::record<RemoteInputIceResponse>("RemoteInputIceResponse",
                                              json::field("iceServers", &RemoteInputIceResponse::ice_servers),
                                              json::field("expiresAt", &RemoteInputIceResponse::expires_at));
}

struct RemoteInputSignalingTicketResponse {
  std::string ticket;
  std::string expires_at;
  std::string aud;
};
constexpr auto json_record(std::type_identity<RemoteInputSignalingTicketResponse>) {
  return json::record<RemoteInputSignalingTicketResponse>(
      "RemoteInputSignalingTicketResponse", json::field("ticket", &RemoteInputSignalingTicketResponse::ticket),
      json::field("expiresAt", &RemoteInputSignalingTicketResponse::expires_at),
      json::field("aud", &RemoteInputSignalingTicketResponse::aud));
}

struct RemoteInputSignalingAdmission {
  std::string ticket;
  std::string audience;
  std::uint64_t expiry = 0;  // ms since the Unix epoch
  friend bool operator==(const RemoteInputSignalingAdmission&, const RemoteInputSignalingAdmission&) = default;
};

// The relay service whose URLs alone are approved (build settings).
struct RelayHosts {
  std::string stun_host;
  std::string turn_host;
};
RelayHosts default_relay_hosts();

// An RFC 3339 date-time with offset in ms since the Unix epoch (fraction truncated); none when
// it does not parse or lies before the epoch.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

std::expected<audio::webrtc::IceServerBundle, error::AppError> validate_remote_input_ice(RemoteInputIceResponse reply);
std::expected<audio::webrtc::IceServerBundle, error::AppError> validate_remote_input_ice(RemoteInputIceResponse reply,
                                                                                       std::uint64_t now,
                                                                                       const RelayHosts& hosts);
std::expected<RemoteInputSignalingAdmission, error::AppError> validate_remote_input_signaling_ticket(
    RemoteInputSignalingTicketResponse reply);
std::expected<RemoteInputSignalingAdmission, error::AppError> validate_remote_input_signaling_ticket(
    RemoteInputSignalingTicketResponse reply, std::uint64_t now);

}  // namespace tavrin::auth
