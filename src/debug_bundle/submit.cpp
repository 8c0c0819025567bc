/*
 * Turns a debug payload into a redacted, size-limited JSON text, posts it to the upload host and
 * reads the receipt from the answer. Preparation runs first, and its failure ends the submission
 * before a client is built. Failures along the way come back as message strings in the expected's
 * error.
 */
#include "debug_bundle/bundle.h"

#include "app/version.h"
#include "logs/log.h"
#include "net/http_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tavrin::debug {

namespace {

// Invalid UTF-8 in a refusal's body is shown as U+FFFD: the writer's replacing handler puts one
// in place of each invalid sequence.
std::string lossy_utf8(const std::string& bytes) {
  // Dumping yields a quoted JSON string with the bad bytes replaced; parsing it back removes the
  // quotes and escapes again, so valid text comes through unchanged.
  return nlohmann::json::parse(nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// Gives nullopt unless the body is an object with a boolean `ok` and string `id` and `receivedAt`.
// The value of `ok` is carried over as it is, so a receipt may hold false.
std::optional<DebugSubmissionResult> read_receipt(const net::HttpResponse& response) {
  auto body = response.json();
  if (!body || !body->is_object()) return std::nullopt;
  const auto ok = body->find("ok");
  const auto id = body->find("id");
  const auto received_at = body->find("receivedAt");
  if (ok == body->end() || !ok->is_boolean() || id == body->end() || !id->is_string() || received_at == body->end() ||
      !received_at->is_string()) {
    return std::nullopt;
  }
  DebugSubmissionResult result{ok->get<bool>(), id->get<std::string>(), received_at->get<std::string>(), std::nullopt};
  // `key` is optional: absent and null both leave it unset, while another non-string type rejects
  // the whole receipt.
  if (const auto key = body->find("key"); key != body->end() && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    result.key = key->get<std::string>();
  }
  return result;
}

}  // namespace

std::string_view default_upload_host() noexcept { return TAVRIN_UPDATE_HOST; }

// ordered_json keeps insertion order, so the fields come out as written here; a missing key is
// output as null, not left out.
nlohmann::ordered_json to_json(const DebugSubmissionResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["id"] = result.id;
  out["receivedAt"] = result.received_at;
  out["key"] = result.key ? nlohmann::ordered_json(*result.key) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<std::string, std::string> prepare_bundle(nlohmann::json payload) {
  nlohmann::json bundle = redact_for_debug(std::move(payload), "");
  if (!bundle.is_object()) return std::unexpected(std::string("Debug bundle must be a JSON object."));
  // Set after redaction, so these values overwrite fields of the same name in the payload and are
  // not themselves redacted.
  bundle["app"] = "tavrin";
  bundle["appName"] = "Tavrin";
  bundle["appVersion"] = std::string(app::VERSION);
  bundle["platform"] = "linux";
  bundle["arch"] = "x64";
  std::string text;
  try {
    // The default dump is strict and throws on invalid UTF-8 in a string; the catch turns that
    // into an error result.
    text = bundle.dump();  // keys in byte order at every level, compact
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Measures the serialized bytes, which are exactly what is sent; a text of just MAX_BUNDLE_BYTES
  // still passes.
  if (text.size() > MAX_BUNDLE_BYTES) {
    return std::unexpected(
        fmt::format("Debug bundle is too large ({} bytes; maximum is {}).", text.size(), MAX_BUNDLE_BYTES));
  }
  return text;
}

// Both parameters are taken by value, so they live in the coroutine frame and outlast the
// suspension at the send.
boost::asio::awaitable<std::expected<DebugSubmissionResult, std::string>> submit_debug_logs(nlohmann::json payload,
                                                                                            UploadSettings settings) {
  auto text = prepare_bundle(std::move(payload));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto client = net::HttpClient::build(net::HttpClientOptions{
      .total_timeout = settings.time_limit, .extra_root_certificates = std::move(settings.extra_root_certificates)});
  if (!client) co_return std::unexpected(client.error().display());
  // Host and path are joined with nothing between them, so any separator must come from one of the
  // two.
  auto request = net::HttpRequest::post(settings.host + std::string(UPLOAD_PATH));
  request.header("content-type", "application/json");
  request.body = std::move(*text);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("Unable to send debug logs: {}", response.error().display()));
  if (!response->is_success()) {
    // The refusal's body may hold arbitrary bytes, hence the conversion before it enters the
    // message.
    co_return std::unexpected(fmt::format("Debug log upload failed with {} {}: {}", response->status(),
                                          net::reason_phrase(response->status()), lossy_utf8(response->body())));
  }
  auto receipt = read_receipt(*response);
  // A success status alone is not enough: an unreadable receipt is reported as an error too.
  if (!receipt) {
    co_return std::unexpected(fmt::format("Invalid debug upload response: {}", net::HttpError::decode().display()));
  }
  TLOG_INFO("submitted debug logs", logs::field("submission_id", receipt->id));
  co_return std::move(*receipt);
}

}  // namespace tavrin::debug
