#pragma once

// The web service's error body {"error": {"code", "message", "retryable"}} and the readers that
// turn a failed reply into what the caller reports.

#include "error/app_error.h"
#include "json/record.h"
#include "net/http_types.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin::auth {

struct ProtocolError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool retryable = false;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};
constexpr auto json_record(std::type_identity<ProtocolError>) {
  return json::record<ProtocolError>("ProtocolError", json::field("code", &ProtocolError::code, json::none),
                                     json::field("message", &ProtocolError::message, json::none),
                                     json::field("retryable", &ProtocolError::retryable, false));
}

struct ProtocolEnvelope {
  std::optional<ProtocolError> error;
};
constexpr auto json_record(std::type_identity<ProtocolEnvelope>) {
  return json::record<ProtocolEnvelope>("ProtocolEnvelope", json::field("error", &ProtocolEnvelope::error, json::none));
}

struct TtsTicketFailure {
  std::string message;
  bool retryable = false;
  friend bool operator==(const TtsTicketFailure&, const TtsTicketFailure&) = default;
};

// The "error" object of the body; the empty error for a body that is not JSON, is unreadable
// (a repeated key, a value of the wrong type, "retryable" null) or has no "error".
ProtocolError read_protocol_error(const net::HttpResponse& reply);
// The error's message, else the fallback.
std::string protocol_message(const net::HttpResponse& reply, std::string_view fallback);
// Message from "/error/message", else a top-level "message" (only when the first is absent),
// else "{context} ({status} {reason})"; retryable from "/error/retryable", else true for 408,
// 409, 429 and 5xx.
TtsTicketFailure tts_http_failure(const net::HttpResponse& reply, std::string_view context);
// tts_http_failure's message as a stream error.
error::AppError api_response_error(const net::HttpResponse& reply, std::string_view context);

}  // namespace tavrin::auth
