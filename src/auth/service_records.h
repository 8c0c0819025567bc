#pragma once

// Replies of the authenticated service calls and their readers: the text-to-speech event list,
// the text-to-speech media ticket, and the dashboard-input ICE configuration and signaling ticket.

#include "auth/protocol_error.h"
#include "error/app_error.h"
#include "json/value.h"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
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
