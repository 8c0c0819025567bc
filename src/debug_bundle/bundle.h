#pragma once

// Problem reports from the log view: the interface's debug bundle, its secrets removed and the
// program's identity stamped on it, uploaded to the debug-log service on the update host.

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::debug {

inline constexpr std::size_t MAX_BUNDLE_BYTES = 5'000'000;
inline constexpr std::string_view UPLOAD_PATH = "/v1/debug/logs";
inline constexpr std::string_view REDACTED = "[redacted]";

// The service's receipt.
struct DebugSubmissionResult {
  bool ok = false;
  std::string id;
  std::string received_at;
  std::optional<std::string> key;
  friend bool operator==(const DebugSubmissionResult&, const DebugSubmissionResult&) = default;
};
// {"ok", "id", "receivedAt", "key"} in that order, "key" null when absent.
nlohmann::ordered_json to_json(const DebugSubmissionResult& result);

// `value` with its secrets replaced by "[redacted]": values under secret field names whatever
// they hold, the secret after a marker such as "access_token=" in any text, and the path past
// its first segment, the user part and any marked secret of an address under "url" or "uri".
// `key` is the name of the field holding `value` (empty at the top level and for array
// elements).
nlohmann::json redact_for_debug(nlohmann::json value, std::string_view key);

// The update host of this build (scheme and host, a build setting).
std::string_view default_upload_host() noexcept;

struct UploadSettings {
  std::string host{default_upload_host()};
  std::vector<std::string> extra_root_certificates{};  // tests trust their own CA here
  std::chrono::milliseconds time_limit{15000};         // from the connection to the end of the body
};

// The redacted, stamped bundle as the compact JSON text that is uploaded, or why it cannot be:
// not an object after redaction, or longer than MAX_BUNDLE_BYTES.
std::expected<std::string, std::string> prepare_bundle(nlohmann::json payload);

// "submit_debug_logs": prepares the bundle and POSTs it once to UPLOAD_PATH on the host; the
// receipt, or the failure's text.
boost::asio::awaitable<std::expected<DebugSubmissionResult, std::string>> submit_debug_logs(
    nlohmann::json payload, UploadSettings settings = {});

}  // namespace tavrin::debug
