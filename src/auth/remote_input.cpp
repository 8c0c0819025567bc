/*
 * Fetches and checks what dashboard input needs from the service: whether it is enabled, the relay
 * servers, and a ticket for signaling. Each AuthManager call sends through send_authenticated,
 * turns a failure status into an error, decodes the body and, for servers and tickets, hands the
 * record to a validator. The validators do no I/O and take the time as an argument, so their
 * result depends on their input alone. They accept a reply whole or refuse it with the first fault
 * found, and both rely on the same strict timestamp parser.
 */
#include "auth/auth_manager.h"
#include "auth/reply.h"
#include "auth/service_records.h"
#include "json/read.h"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace tavrin::auth {

namespace asio = boost::asio;

namespace {

// Each prefix has one slot for the reason. The reason is inserted as plain text, so braces inside
// it are not read as a format.
constexpr std::string_view TURN_PREFIX = "Dovaro dashboard input requires TURN configuration: {}";
constexpr std::string_view ADMISSION_PREFIX = "Dovaro dashboard input signaling admission failed: {}";

error::AppError turn_error(std::string_view reason) {
  return error::AppError::stream(fmt::format(fmt::runtime(TURN_PREFIX), reason));
}
error::AppError admission_error(std::string_view reason) {
  return error::AppError::stream(fmt::format(fmt::runtime(ADMISSION_PREFIX), reason));
}

// Reads exactly n ASCII digits, with no sign or blank allowed. The bounds test comes first, so
// callers may pass a position near or past the end. On failure out may hold a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last. For 1970-01-01 this gives y 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// False for an empty string, so callers that refuse empty text must test for it themselves, as
// clean_secret does.
bool blank_edges(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  return !s.empty() && (ws(s.front()) || ws(s.back()));
}

bool clean_secret(const std::optional<std::string>& v) { return v && !v->empty() && !blank_edges(*v); }

// Checks the form only: three non-empty parts of base64url characters, joined by dots, at most
// 4096 bytes in all. Nothing is decoded.
bool compact_jws(std::string_view t) {
  if (t.size() > 4096) return false;
  int parts = 1;
  std::size_t run = 0;
  for (char c : t) {
    if (c == '.') {
      // Catches an empty first or middle part, as in "a..b"; the test after the loop catches an
      // empty last one.
      if (run == 0) return false;
      ++parts;
      run = 0;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++run;
  }
  return parts == 3 && run > 0;
}

bool valid_room_id(std::string_view id) {
  if (id.size() != 6) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string with_description(std::string_view pattern, const std::string& description) {
  return fmt::format(fmt::runtime(pattern), description);
}

}  // namespace

RelayHosts default_relay_hosts() { return {TAVRIN_RELAY_STUN_HOST, TAVRIN_RELAY_TURN_HOST}; }

std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view s) {
  // full-date "T" partial-time time-offset (RFC 3339 §5.6); "t", "z" and a blank for "T" allowed.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest form, "1970-01-01T00:00:00Z". The size test stands before
  // the first direct index, which keeps the fixed positions below in range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // February gets 29 days in 2024 and 2000, but 28 in 1900.
  const int max_day = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day > max_day || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The scale drops 100, 10, 1, 0, so digits past the third are read but add nothing: ".5" is
    // 500 and ".1239" is 123. A dot with no digit after it is refused.
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00 is
    // 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the offset makes the whole timestamp invalid.
  if (i != s.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // Times before 1970 have no value in the unsigned result. The test runs after the offset is
  // applied, so 1970-01-01T00:00:00+01:00 is refused as well.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(millis);
}

std::expected<audio::webrtc::IceServerBundle, error::AppError> validate_remote_input_ice(RemoteInputIceResponse reply) {
  return validate_remote_input_ice(std::move(reply), now_ms(), default_relay_hosts());
}

std::expected<audio::webrtc::IceServerBundle, error::AppError> validate_remote_input_ice(RemoteInputIceResponse reply,
                                                                                       std::uint64_t now,
                                                                                       const RelayHosts& hosts) {
  const auto expiry = parse_rfc3339_ms(reply.expires_at);
  if (!expiry) return std::unexpected(turn_error("the TURN expiry is invalid"));
  if (*expiry <= now) return std::unexpected(turn_error("the TURN credentials are expired"));
  if (reply.ice_servers.empty()) return std::unexpected(turn_error("the API returned no ICE servers"));
  // The complete list of accepted URLs. They are compared as whole strings, so another port,
  // transport or letter case is refused.
  const std::string stun = "stun:" + hosts.stun_host + ":3478";
  const std::string udp = "turn:" + hosts.turn_host + ":3478?transport=udp";
  const std::string tcp = "turn:" + hosts.turn_host + ":80?transport=tcp";
  const std::string tls = "turns:" + hosts.turn_host + ":443?transport=tcp";
  // Shared by all servers of the reply, so a URL repeated in a second entry is refused too.
  std::set<std::string> seen;
  bool has_udp = false, has_tcp = false, has_tls = false;
  for (const auto& server : reply.ice_servers) {
    if (server.urls.empty()) return std::unexpected(turn_error("an ICE server has no URLs"));
    bool turn = false;
    for (const auto& url : server.urls) {
      if (blank_edges(url)) return std::unexpected(turn_error("an ICE server URL contains surrounding whitespace"));
      if (!seen.insert(url).second) return std::unexpected(turn_error("an ICE server URL is duplicated"));
      // Marks the transport as present and this server as one that needs credentials. The STUN URL
      // sets neither, so it is optional and an entry with STUN alone may come without username and
      // credential.
      if (url == udp) has_udp = turn = true;
      else if (url == tcp) has_tcp = turn = true;
      else if (url == tls) has_tls = turn = true;
      else if (url != stun) return std::unexpected(turn_error("an ICE server URL is not approved"));
    }
    if (turn && !(clean_secret(server.username) && clean_secret(server.credential)))
      return std::unexpected(turn_error("a TURN server has a missing or invalid username or credential"));
  }
  // The three relay routes may be spread over several entries, but none may be missing.
  if (!(has_udp && has_tcp && has_tls))
    return std::unexpected(turn_error("Tavrin dashboard input requires TURN over UDP, TCP, and certificate-verified TLS"));
  // Refreshes a quarter of the remaining life early, between one second and five minutes. With an
  // hour left the quarter is 15 minutes, cut to 5; with 10 seconds left the margin is 2.5 seconds.
  // The subtraction cannot wrap, since expiry is known to be later than now.
  const std::uint64_t margin = std::clamp<std::uint64_t>((*expiry - now) / 4, 1000, 300000);
  // Stops at zero where the margin would reach below the epoch.
  const std::uint64_t refresh = *expiry > margin ? *expiry - margin : 0;
  return audio::webrtc::IceServerBundle{std::move(reply.ice_servers), refresh, *expiry};
}

std::expected<RemoteInputSignalingAdmission, error::AppError> validate_remote_input_signaling_ticket(
    RemoteInputSignalingTicketResponse reply) {
  return validate_remote_input_signaling_ticket(std::move(reply), now_ms());
}

std::expected<RemoteInputSignalingAdmission, error::AppError> validate_remote_input_signaling_ticket(
    RemoteInputSignalingTicketResponse reply, std::uint64_t now) {
  if (!compact_jws(reply.ticket)) return std::unexpected(admission_error("the API returned an invalid compact ticket"));
  if (reply.aud != "uat" && reply.aud != "staging" && reply.aud != "prod")
    return std::unexpected(admission_error("the API returned an invalid audience"));
  const auto expiry = parse_rfc3339_ms(reply.expires_at);
  if (!expiry) return std::unexpected(admission_error("the ticket expiry is invalid"));
  // Adds the five seconds with saturation, since a wrapped sum would be small and let an expired
  // ticket pass.
  const std::uint64_t soonest = now > std::numeric_limits<std::uint64_t>::max() - 5000
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + 5000;
  // The bound itself is refused: a ticket that ends exactly 5000 ms from now is too close.
  if (*expiry <= soonest)
    return std::unexpected(admission_error("the publisher admission ticket is expired or too close to expiry"));
  return RemoteInputSignalingAdmission{std::move(reply.ticket), std::move(reply.aud), *expiry};
}

asio::awaitable<std::expected<bool, error::AppError>> AuthManager::remote_input_rollout_enabled() {
  CallTexts texts{"Sign in to check Dovaro dashboard input availability.",
                  "Could not check dashboard input availability: {}"};
  std::function<net::HttpRequest(const RequestContext&)> make = [this](const RequestContext&) {
    return net::HttpRequest::post(service_url("/api/desktop/tavrin/remote-input/status"));
  };
  auto reply = co_await send_authenticated(std::move(texts), std::move(make));
  // An error from the sending step is passed on as it is, without another prefix.
  if (!reply) co_return std::unexpected(std::move(reply.error().error));
  if (!reply->is_success())
    co_return std::unexpected(api_response_error(*reply, "Could not check dashboard input availability."));
  auto decoded = read_reply<RemoteInputStatusResponse>(*reply);
  if (!decoded)
    co_return std::unexpected(error::AppError::stream(
        with_description("Invalid dashboard input availability response: {}", decoded.error())));
  co_return decoded->enabled;
}

asio::awaitable<std::expected<audio::webrtc::IceServerBundle, error::AppError>> AuthManager::remote_input_ice_config() {
  // The inserted text brings its own "{}", which fmt leaves alone, so the result is again a
  // pattern with one open slot.
  CallTexts texts{"Sign in to create a Dovaro dashboard input room.",
                  fmt::format(fmt::runtime(TURN_PREFIX), "could not load TURN credentials: {}")};
  // The body is built from the context handed in, so it names the organization and team of the
  // request being made.
  std::function<net::HttpRequest(const RequestContext&)> make = [this](const RequestContext& ctx) {
    nlohmann::ordered_json body;
    body["organizationId"] = ctx.organization_id;
    body["teamId"] = ctx.team_id;
    // With the replace handler, invalid UTF-8 in an ID becomes the replacement character; the
    // default handler would throw from dump.
    return net::HttpRequest::post(service_url("/api/desktop/tavrin/remote-input/ice"))
        .json_body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  auto reply = co_await send_authenticated(std::move(texts), std::move(make));
  if (!reply) co_return std::unexpected(std::move(reply.error().error));
  // Puts the service's message under the TURN prefix and drops the retry flag. The other two calls
  // use api_response_error, which adds no prefix.
  if (!reply->is_success())
    co_return std::unexpected(turn_error(tts_http_failure(*reply, "Could not load TURN credentials for dashboard input.").message));
  auto decoded = read_reply<RemoteInputIceResponse>(*reply);
  if (!decoded) co_return std::unexpected(turn_error(fmt::format("invalid TURN response: {}", decoded.error())));
  // Judges expiry by the manager's own clock, which the overload without a time argument does not
  // use.
  co_return validate_remote_input_ice(std::move(*decoded), now_ms_(), default_relay_hosts());
}

asio::awaitable<std::expected<RemoteInputSignalingAdmission, error::AppError>>
AuthManager::remote_input_signaling_ticket(std::string room_id) {
  // Refused before anything is sent, so a malformed room ID costs no request.
  if (!valid_room_id(room_id)) co_return std::unexpected(admission_error("the room ID is invalid"));
  CallTexts texts{"Sign in to authorize dashboard input signaling.",
                  fmt::format(fmt::runtime(ADMISSION_PREFIX), "could not authorize the publisher: {}")};
  // Capturing room_id by reference works because it is a by-value parameter: it lives in the
  // coroutine frame, which outlasts the awaited call.
  std::function<net::HttpRequest(const RequestContext&)> make = [this, &room_id](const RequestContext&) {
    nlohmann::ordered_json body;
    body["roomId"] = room_id;
    return net::HttpRequest::post(service_url("/api/desktop/tavrin/remote-input/signaling-ticket"))
        .json_body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  auto reply = co_await send_authenticated(std::move(texts), std::move(make));
  if (!reply) co_return std::unexpected(std::move(reply.error().error));
  if (!reply->is_success())
    co_return std::unexpected(api_response_error(*reply, "Could not authorize dashboard input signaling."));
  auto decoded = read_reply<RemoteInputSignalingTicketResponse>(*reply);
  if (!decoded)
    co_return std::unexpected(admission_error(fmt::format("invalid publisher admission response: {}", decoded.error())));
  co_return validate_remote_input_signaling_ticket(std::move(*decoded), now_ms_());
}

}  // namespace tavrin::auth
