/*
 * Turns a session description struct into SDP text and back. Writing fills a fixed sequence of
 * lines from the struct. Parsing walks the text once, tracking which section it is in, and gathers
 * ICE and DTLS attributes in two sets, one for the session and one for the data section; after the
 * loop the two are merged, the data section's value winning. The small parsers return an empty
 * optional on bad input, and the main loop decides whether that is an error with a line number or
 * is passed over.
 */
#include "rtc/sdp/session_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavrin::rtc {

std::string_view to_string(DtlsSetup setup) noexcept {
  switch (setup) {
    case DtlsSetup::Actpass: return "actpass";
    case DtlsSetup::Active: return "active";
    case DtlsSetup::Passive: return "passive";
  }
  // Reached only by a value outside the enumerators, which then reads as the role an offer has.
  return "actpass";
}

std::string format_fingerprint(std::span<const std::uint8_t, 32> digest) {
  std::string out;
  // 32 pairs and 31 colons make 95 characters, so one allocation is enough.
  out.reserve(32 * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

// The strings go in as they stand, so the caller supplies them without line breaks.
std::string write_sdp(const SessionDescription& d) {
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", d.session_id);
  out += "s=-\r\n";
  out += "t=0 0\r\n";
  // The group must name the same mid as the a=mid line below, or the section would not belong to
  // the bundle.
  out += fmt::format("a=group:BUNDLE {}\r\n", d.mid);
  out += "a=msid-semantic: WMS\r\n";
  out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // A placeholder address: the usable ones are in the candidate lines.
  out += "c=IN IP4 0.0.0.0\r\n";
  // A stored candidate already begins with "candidate:", so only "a=" is put before it.
  for (const auto& c : d.candidates) out += fmt::format("a={}\r\n", c);
  if (d.end_of_candidates) out += "a=end-of-candidates\r\n";
  out += fmt::format("a=ice-ufrag:{}\r\n", d.ice_ufrag);
  out += fmt::format("a=ice-pwd:{}\r\n", d.ice_pwd);
  out += "a=ice-options:trickle\r\n";
  out += fmt::format("a=fingerprint:sha-256 {}\r\n", d.fingerprint);
  // An answer has to name Active or Passive, so its caller sets the role; an empty one is written
  // as actpass.
  out += fmt::format("a=setup:{}\r\n", to_string(d.setup.value_or(DtlsSetup::Actpass)));
  out += fmt::format("a=mid:{}\r\n", d.mid);
  out += fmt::format("a=sctp-port:{}\r\n", d.sctp_port);
  out += fmt::format("a=max-message-size:{}\r\n", d.max_message_size);
  return out;
}

namespace {

// Returns a view into the same characters, valid only as long as the caller's text. Blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the text only if all of it is the number: "5000x" stops before the end, "70000" overflows
// a 16-bit T, and an empty text has no digits, so each gives nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// RFC 8122 §5: "sha-256" followed by 32 hex pairs; stored upper-case.
std::optional<std::string> parse_sha256_fingerprint(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !iequals(value.substr(0, space), "sha-256")) return std::nullopt;
  const auto hex = trim(value.substr(space + 1));
  // 32 pairs and 31 colons: 95 characters.
  if (hex.size() != 32 * 3 - 1) return std::nullopt;
  std::string out(hex);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // Positions run in threes, two digits and then a colon: 2, 5 and so on to 92 are colons, and
    // the last, 94, is a digit.
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else {
      if (!std::isxdigit(c)) return std::nullopt;
      // One letter case lets a fingerprint be compared as plain text with what
      // format_fingerprint() returns.
      out[i] = static_cast<char>(std::toupper(c));
    }
  }
  return out;
}

std::optional<DtlsSetup> parse_setup(std::string_view value) {
  if (value == "actpass") return DtlsSetup::Actpass;
  if (value == "active") return DtlsSetup::Active;
  if (value == "passive") return DtlsSetup::Passive;
  return std::nullopt;
}

// The attributes that may stand at session level and be overridden by the media section.
struct IceDtlsAttributes {
  // An optional tells an absent attribute from an empty one: an empty a=ice-ufrag in the data
  // section still hides the session's and is then refused as missing.
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  std::optional<std::string> fingerprint;
  std::optional<DtlsSetup> setup;
};

}  // namespace

std::expected<SessionDescription, std::string> parse_sdp(std::string_view text) {
  enum class Where { Session, DataSection, OtherSection };
  Where where = Where::Session;
  bool found_data = false;
  bool done = false;  // past the data section: later sections are ignored
  IceDtlsAttributes session_attrs;
  IceDtlsAttributes media_attrs;
  SessionDescription d;
  std::optional<std::string> mid;
  bool saw_version = false;

  // Blank lines are counted too, so the number in an error matches the text as received.
  std::size_t line_no = 0;
  while (!text.empty() && !done) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // This comes before the version check, so "hello world" is reported as a malformed line, not
    // as a missing v=0.
    if (line.size() < 2 || line[1] != '=') return std::unexpected(fmt::format("line {}: not a type=value line", line_no));
    const char type = line[0];
    const auto value = line.substr(2);

    if (!saw_version) {
      if (type != 'v' || value != "0") return std::unexpected(std::string("not a session description: no v=0"));
      saw_version = true;
      continue;
    }
    // Read leniently: "- 42 2 IN IP4 ..." gives 42, while an id that is no number leaves
    // session_id at 0.
    if (type == 'o' && where == Where::Session) {
      // o=<username> <sess-id> <sess-version> IN IP4 <address>
      const auto first = value.find(' ');
      if (first != std::string_view::npos) {
        const auto rest = value.substr(first + 1);
        if (auto id = parse_number<std::uint64_t>(rest.substr(0, rest.find(' ')))) d.session_id = *id;
      }
      continue;
    }
    if (type == 'm') {
      if (where == Where::DataSection) {
        done = true;
        break;
      }
      // m=application 9 UDP/DTLS/SCTP webrtc-datachannel; the older "DTLS/SCTP 5000" form too.
      const bool application = value.starts_with("application ");
      const bool data = application && (value.find("webrtc-datachannel") != std::string_view::npos ||
                                        value.find("DTLS/SCTP") != std::string_view::npos);
      where = data ? Where::DataSection : Where::OtherSection;
      if (data) found_data = true;
      continue;
    }
    // Attributes of an audio or video section are dropped here, so a rejected audio section's
    // credentials cannot replace the session's.
    if (type != 'a' || where == Where::OtherSection) continue;

    const auto colon = value.find(':');
    const auto name = value.substr(0, colon);
    const auto arg = colon == std::string_view::npos ? std::string_view{} : trim(value.substr(colon + 1));
    auto& attrs = where == Where::Session ? session_attrs : media_attrs;
    if (name == "ice-ufrag") {
      attrs.ufrag = std::string(arg);
    } else if (name == "ice-pwd") {
      attrs.pwd = std::string(arg);
    } else if (name == "fingerprint") {
      // Several fingerprints may be given (RFC 8122 §5); we verify the sha-256 one.
      if (!iequals(arg.substr(0, arg.find(' ')), "sha-256")) continue;
      auto fp = parse_sha256_fingerprint(arg);
      if (!fp) return std::unexpected(fmt::format("line {}: malformed sha-256 fingerprint", line_no));
      attrs.fingerprint = std::move(*fp);
    } else if (name == "setup") {
      auto setup = parse_setup(arg);
      if (!setup) return std::unexpected(fmt::format("line {}: unknown a=setup value \"{}\"", line_no, arg));
      attrs.setup = *setup;
    } else if (where == Where::DataSection) {
      if (name == "mid") {
        mid = std::string(arg);
      } else if (name == "sctp-port") {
        auto port = parse_number<std::uint16_t>(arg);
        if (!port || *port == 0) return std::unexpected(fmt::format("line {}: invalid a=sctp-port", line_no));
        d.sctp_port = *port;
      } else if (name == "sctpmap") {
        // a=sctpmap:5000 webrtc-datachannel 1024 (draft-ietf-mmusic-sctp-sdp-05, old browsers)
        if (auto port = parse_number<std::uint16_t>(arg.substr(0, arg.find(' '))); port && *port != 0) {
          d.sctp_port = *port;
        }
      } else if (name == "max-message-size") {
        auto size = parse_number<std::size_t>(arg);
        if (!size) return std::unexpected(fmt::format("line {}: invalid a=max-message-size", line_no));
        d.max_message_size = *size;
      } else if (name == "candidate") {
        // Stores value, not arg, to keep the "candidate:" prefix that write_sdp() relies on.
        d.candidates.emplace_back(trim(value));
      } else if (name == "end-of-candidates") {
        d.end_of_candidates = true;
      }
    }
  }

  // Reached without a version only when the text is empty or has nothing but blank lines.
  if (!saw_version) return std::unexpected(std::string("not a session description: no v=0"));
  if (!found_data) return std::unexpected(std::string("no m=application data-channel section"));
  // Chosen attribute by attribute, so the ufrag may come from the data section and the password
  // from the session.
  auto pick = [](std::optional<std::string>& media, std::optional<std::string>& session) {
    return media ? std::move(media) : std::move(session);
  };
  auto ufrag = pick(media_attrs.ufrag, session_attrs.ufrag);
  auto pwd = pick(media_attrs.pwd, session_attrs.pwd);
  auto fingerprint = pick(media_attrs.fingerprint, session_attrs.fingerprint);
  if (!ufrag || ufrag->empty()) return std::unexpected(std::string("missing a=ice-ufrag"));
  if (!pwd || pwd->empty()) return std::unexpected(std::string("missing a=ice-pwd"));
  if (!fingerprint) return std::unexpected(std::string("missing a=fingerprint:sha-256"));
  d.ice_ufrag = std::move(*ufrag);
  d.ice_pwd = std::move(*pwd);
  d.fingerprint = std::move(*fingerprint);
  // A missing role is not an error; it stays empty for the caller to see.
  d.setup = media_attrs.setup ? media_attrs.setup : session_attrs.setup;
  if (mid) d.mid = std::move(*mid);
  return d;
}

}  // namespace tavrin::rtc
