/*
 * Turns a failed HTTP reply into an error value or a text, by two separate routes. The strict one
 * reads the body into a typed envelope and gives it up whole when it cannot be parsed or read,
 * which callers see as an empty ProtocolError. The lenient one looks through the raw JSON for a
 * message and a retry flag and fills in what it lacks from the status, so even an empty body
 * yields a text.
 */
#include "auth/protocol_error.h"

#include "json/parse.h"
#include "json/read.h"

#include <fmt/format.h>

namespace tavrin::auth {

ProtocolError read_protocol_error(const net::HttpResponse& reply) {
  auto value = json::parse(reply.body(), json::DuplicateKeys::Refuse);
  if (!value) return {};
  auto envelope = json::read<ProtocolEnvelope>(*value);
  if (!envelope || !envelope->error) return {};
  return std::move(*envelope->error);
}

std::string protocol_message(const net::HttpResponse& reply, std::string_view fallback) {
  auto error = read_protocol_error(reply);
  // Presence decides, not content: an empty message in the body is returned as it is.
  return error.message ? std::move(*error.message) : std::string(fallback);
}

namespace {
// The value at "/error/{key}", when the body has it.
const json::Value* error_member(const json::Value& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return nullptr;
  auto member = error->find(key);
  // Points into body, so the result may be used only while body is alive.
  return member == error->end() ? nullptr : &*member;
}
}  // namespace

TtsTicketFailure tts_http_failure(const net::HttpResponse& reply, std::string_view context) {
  const std::uint16_t status = reply.status();
  // A generic value, as the service sends it: a repeated key keeps its last value.
  auto body = json::parse(reply.body(), json::DuplicateKeys::KeepLast);
  std::optional<std::string> message;
  std::optional<bool> retryable;
  if (body) {
    const json::Value* found = error_member(*body, "message");
    if (!found && body->is_object()) {
      auto top = body->find("message");
      if (top != body->end()) found = &*top;
    }
    // A value of another type still ends the search: {"error":{"message":5},"message":"M"} gets
    // the text built from the status.
    if (found && found->is_string()) message = found->get<std::string>();
    const json::Value* flag = error_member(*body, "retryable");
    if (flag && flag->is_boolean()) retryable = flag->get<bool>();
  }
  if (!message) {
    const std::string_view phrase = net::reason_phrase(status);
    message = fmt::format("{} ({} {})", context, status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  }
  // Reached only without a boolean flag in the body, so a 500 that says false stays false.
  if (!retryable) retryable = status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
  return {std::move(*message), *retryable};
}

error::AppError api_response_error(const net::HttpResponse& reply, std::string_view context) {
  return error::AppError::stream(tts_http_failure(reply, context).message);
}

}  // namespace tavrin::auth
