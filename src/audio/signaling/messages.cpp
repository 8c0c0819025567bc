/*
 * Turns signaling messages into JSON text and back, and prepares what a host or guest needs to
 * open its room's socket. Received events go through parse_msg and parse_text into InMsg; an
 * OutMsg leaves through to_text inside send_msg. For a connection, signaling_base picks the base,
 * host_address or guest_address checks the parts and joins them to it, and host_request pairs a
 * host's address with its admission header. Unreadable messages come back as std::nullopt, other
 * failures as std::unexpected, and the functions share no mutable state.
 */
#include "audio/signaling/messages.h"

#include "json/parse.h"
#include "json/read.h"
#include "json/utf8.h"
#include "net/url.h"

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#ifndef TAVRIN_SIGNALING_BASE_URL
#define TAVRIN_SIGNALING_BASE_URL ""
#endif

namespace tavrin::audio::signaling {

// Only "type" lacks the json::none fallback, so {"joinId":"j"} is unreadable while {"type":"join"}
// leaves the other members empty. The key spellings must match those in to_text, or a field
// written there is skipped as unknown here.
constexpr auto json_record(std::type_identity<InMsg>) {
  return json::record<InMsg>(
      "InMsg", json::field("type", &InMsg::type), json::field("joinId", &InMsg::join_id, json::none),
      json::field("peerId", &InMsg::peer_id, json::none), json::field("sdp", &InMsg::sdp, json::none),
      json::field("candidate", &InMsg::candidate, json::none), json::field("sdpMid", &InMsg::sdp_mid, json::none),
      json::field("sdpMLineIndex", &InMsg::sdp_mline_index, json::none),
      json::field("usernameFragment", &InMsg::username_fragment, json::none),
      json::field("reason", &InMsg::reason, json::none));
}

namespace {

// Plain ASCII ranges keep the answer independent of the locale. '%' is outside the set, so text
// that is already percent-encoded is refused too.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Empty text passes, which is why check_parts tests the room code for emptiness separately.
bool all_unreserved(std::string_view text) {
  for (const char c : text) {
    if (!unreserved(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::expected<void, error::AppError> check_parts(std::string_view room_code, std::string_view password_hash) {
  // Empty codes would address the service's room list instead of a room.
  if (room_code.empty() || !all_unreserved(room_code))
    return std::unexpected(error::AppError::stream("signaling: invalid room code"));
  // An empty hash is allowed and gives "passwordHash=" with nothing after it.
  if (!all_unreserved(password_hash))
    return std::unexpected(error::AppError::stream("signaling: invalid password hash"));
  return {};
}

bool loopback_host(const net::Endpoint& ep) {
  if (ep.host == "localhost" || ep.host == "::1") return true;
  return ep.host_is_ip && ep.host.starts_with("127.");
}

}  // namespace

std::optional<CandidateInit> candidate_init(const InMsg& msg) {
  if (!msg.candidate) return std::nullopt;
  return CandidateInit{*msg.candidate, msg.sdp_mid, msg.sdp_mline_index, msg.username_fragment};
}

OutMsg OutMsg::of_candidate(const CandidateInit& c, std::optional<std::string> join_id) {
  OutMsg out;
  out.type = "candidate";
  out.join_id = std::move(join_id);
  out.candidate = c.candidate;
  out.sdp_mid = c.sdp_mid;
  out.sdp_mline_index = c.sdp_mline_index;
  out.username_fragment = c.username_fragment;
  return out;
}

// Each test asks whether the optional holds a value, not whether that value is empty or zero: an
// sdpMid of "" and an sdpMLineIndex of 0 are still written. ordered_json keeps insertion order, so
// the order of these statements is the key order on the wire.
std::string to_text(const OutMsg& msg) {
  nlohmann::ordered_json out;
  out["type"] = msg.type;
  if (msg.join_id) out["joinId"] = *msg.join_id;
  if (msg.peer_id) out["peerId"] = *msg.peer_id;
  if (msg.sdp) out["sdp"] = *msg.sdp;
  if (msg.candidate) out["candidate"] = *msg.candidate;
  if (msg.sdp_mid) out["sdpMid"] = *msg.sdp_mid;
  if (msg.sdp_mline_index) out["sdpMLineIndex"] = *msg.sdp_mline_index;
  if (msg.username_fragment) out["usernameFragment"] = *msg.username_fragment;
  // Texts that are not UTF-8 (they come from our own stack) are written with replacement marks.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<InMsg> parse_text(std::string_view text) {
  // Refusing repeated keys makes a message with two "joinId" entries unreadable, instead of
  // letting one of them win silently.
  auto value = json::parse(text, json::DuplicateKeys::Refuse);
  if (!value) return std::nullopt;
  auto msg = json::read<InMsg>(*value);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

std::optional<InMsg> parse_msg(const net::WsEvent& event) {
  switch (event.kind) {
    case net::WsEvent::Kind::Text: return parse_text(event.data);
    case net::WsEvent::Kind::Binary:
    case net::WsEvent::Kind::Pong:
    case net::WsEvent::Kind::Closed:
      // A close event carries its reason in data, so a JSON reason is read like any other message.
      // An empty reason ends as none, since empty text is not JSON.
      if (!json::is_valid_utf8(event.data)) return std::nullopt;
      return parse_text(event.data);
  }
  return std::nullopt;
}

error::AppError socket_error(const net::WsError& error) {
  // The client's texts read "WebSocket {address}: {reason}"; only the reason leaves.
  std::string_view text = error.text;
  if (text.starts_with("WebSocket ")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return error::AppError::stream(fmt::format("signaling: {}", text));
}

boost::asio::awaitable<std::expected<void, error::AppError>> send_msg(net::WsClient& ws, const OutMsg& msg) {
  // The temporary string from to_text lives until the co_await expression ends, so it outlasts the
  // write. ws and msg are references: the caller must keep both alive until the coroutine
  // finishes.
  auto sent = co_await ws.send_text(to_text(msg));
  if (!sent) co_return std::unexpected(socket_error(sent.error()));
  co_return std::expected<void, error::AppError>{};
}

bool acceptable_base(std::string_view base) {
  // The address functions append "/ws/" themselves, so a trailing slash would produce "//ws/".
  if (base.empty() || base.ends_with('/')) return false;
  auto ep = net::parse_endpoint(base);
  if (!ep) return false;
  if (ep->scheme == net::Scheme::Wss) return true;
  return ep->scheme == net::Scheme::Ws && loopback_host(*ep);
}

std::string signaling_base() {
  // An unacceptable value is ignored without an error. The variable is read on each call, and the
  // text is copied into the returned string, so later changes to the environment do not touch it.
  if (const char* env = std::getenv("TAVRIN_SIGNALING_BASE"); env != nullptr && acceptable_base(env)) return env;
  return TAVRIN_SIGNALING_BASE_URL;
}

std::expected<std::string, error::AppError> host_address(std::string_view base, std::string_view room_code,
                                                         std::string_view password_hash,
                                                         std::optional<std::string_view> audience) {
  if (auto ok = check_parts(room_code, password_hash); !ok) return std::unexpected(ok.error());
  if (!audience) return fmt::format("{}/ws/{}?role=host&passwordHash={}", base, room_code, password_hash);
  // An absent audience has already returned the plain host form above; one that is present, even
  // if empty, selects the dashboard-input form.
  if (!all_unreserved(*audience))
    return std::unexpected(error::AppError::stream("signaling: invalid admission audience"));
  return fmt::format("{}/ws/{}?role=host&passwordHash={}&profile=dashboard-input&aud={}", base, room_code,
                     password_hash, *audience);
}

std::expected<std::string, error::AppError> guest_address(std::string_view base, std::string_view room_code,
                                                          std::string_view password_hash) {
  if (auto ok = check_parts(room_code, password_hash); !ok) return std::unexpected(ok.error());
  return fmt::format("{}/ws/{}?role=guest&passwordHash={}", base, room_code, password_hash);
}

std::expected<HostRequest, error::AppError> host_request(
    std::string address, const std::optional<auth::RemoteInputSignalingAdmission>& admission, std::uint64_t now_ms) {
  if (auto ep = net::parse_endpoint(address); !ep)
    return std::unexpected(error::AppError::stream(fmt::format("signaling: {}", ep.error())));
  HostRequest request{std::move(address), {}};
  if (!admission) return request;
  // Near the top of the 64-bit range the sum would wrap to a small limit and let an expired ticket
  // pass, so it stops at the maximum. With now_ms 1000 the limit is 6000: expiry 6000 is refused,
  // 6001 passes.
  const std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - 5000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now_ms + 5000;
  if (admission->expiry <= limit)
    return std::unexpected(error::AppError::stream("signaling: publisher admission ticket is too close to expiry"));
  std::string value = fmt::format("Bearer {}", admission->ticket);
  for (const char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters. A line break in the ticket must not pass, as it would end the
    // header early.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return std::unexpected(error::AppError::stream("signaling: failed to parse header value"));
  }
  // The last argument marks the header as sensitive.
  request.headers.push_back(net::HttpHeader{"Authorization", std::move(value), true});
  return request;
}

std::expected<std::string, error::AppError> random_room_code(
    const std::function<std::optional<std::uint32_t>()>& draw) {
  std::string code;
  code.reserve(6);
  while (code.size() < 6) {
    const std::optional<std::uint32_t> v = draw();
    if (!v) return std::unexpected(error::AppError::stream("room code: no random bytes"));
    // The 64-bit product splits into an index in the high half, 0 to 35, and a remainder in the
    // low half. For 0x471C71C8 it is 10 * 2^32 + 32, which gives index 10, 'K'.
    const std::uint64_t m = std::uint64_t{*v} * 36u;
    // Keeping low halves 0 to 0x8FFFFFFF leaves a window of 0x90000000 = 36 * 2^26 values, so each
    // index is reached by exactly 2^26 draws. Without this test some characters would come up
    // slightly more often. About 9 of 16 draws are kept, and draw must vary, since a repeated
    // rejected value keeps the loop going.
    if (static_cast<std::uint32_t>(m) > 0x8FFFFFFFu) continue;
    code.push_back(ROOM_ALPHABET[static_cast<std::size_t>(m >> 32)]);
  }
  return code;
}

std::expected<std::string, error::AppError> random_room_code() {
  return random_room_code([]() -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    // RAND_bytes returns 1 on success; any other result becomes none, so a failed read is not used
    // as a zero draw.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    return v;
  });
}

}  // namespace tavrin::audio::signaling
