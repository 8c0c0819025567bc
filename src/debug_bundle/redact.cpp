/*
 * Replaces secrets in a JSON value before it goes into a debug report. The walk descends through
 * objects and arrays, and the key above a value picks the rule: a secret name replaces the value
 * whole, a url or uri key cuts the address down, and other strings are searched for markers that
 * introduce a secret. A shortened address goes through the marker search too.
 */
#include "debug_bundle/bundle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace tavrin::debug {

namespace {

// Compared with the whole lowered key, so entries must be lower case: "apiKey" matches,
// "tokenCount" does not.
constexpr std::array<std::string_view, 10> SECRET_NAMES = {
    "token",      "secret",     "apikey",      "password",     "streamkey",
    "passphrase", "privatekey", "accesstoken", "refreshtoken", "authorization",
};
// find_marker lowers only the text, so a marker written here with a capital letter would never
// match.
constexpr std::array<std::string_view, 5> MARKERS = {
    "access_token=", "refresh_token=", "passphrase=", "streamkey=", "authorization: bearer ",
};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool is_secret_name(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  return std::ranges::find(SECRET_NAMES, lowered) != SECRET_NAMES.end();
}

bool is_address_name(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  return lowered == "url" || lowered == "uri";
}

// Where `marker` next occurs in `text` at or after `from`, ASCII letters compared without case.
std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + marker.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < marker.size() && same; ++i) same = lower(text[at + i]) == marker[i];
    if (same) return at;
  }
  return std::string_view::npos;
}

bool is_unicode_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Whether the character at `at` ends a secret value: white space, a double quote, an ampersand,
// an apostrophe or a comma. `length` is set to the character's length in bytes.
bool ends_value(std::string_view text, std::size_t at, std::size_t& length) {
  // `at` must lie inside the text. Where char is signed, a byte from 0x80 up would be negative
  // without this cast and pass for ASCII below.
  const auto byte = static_cast<unsigned char>(text[at]);
  length = 1;
  if (byte < 0x80) return byte == '"' || byte == '&' || byte == '\'' || byte == ',' || is_unicode_space(byte);
  // The lead byte gives the length and the top bits, each later byte six more: C2 A0 starts as
  // 0x02, then 0x02 << 6 | 0x20 = 0xa0, a no-break space, which ends the value.
  std::size_t count = 0;
  std::uint32_t cp = 0;
  if ((byte & 0xe0) == 0xc0) {
    count = 2;
    cp = byte & 0x1f;
  } else if ((byte & 0xf0) == 0xe0) {
    count = 3;
    cp = byte & 0x0f;
  } else if ((byte & 0xf8) == 0xf0) {
    count = 4;
    cp = byte & 0x07;
  } else {
    return false;  // not the start of a character
  }
  // A cut-off or malformed sequence counts as part of the value; `length` stays 1, so the caller
  // steps over a single byte.
  if (at + count > text.size()) return false;
  for (std::size_t i = 1; i < count; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (next & 0x3f);
  }
  length = count;
  return is_unicode_space(cp);
}

// Replaces what follows each marker up to the first ending character, keeping the marker: in
// "access_token=abc&x=1" the value runs from 13 to 16, and "&x=1" stays. An empty value gets the
// replacement as well.
std::string apply_markers(std::string text) {
  for (const std::string_view marker : MARKERS) {
    std::size_t at = find_marker(text, marker, 0);
    while (at != std::string::npos) {
      const std::size_t start = at + marker.size();
      std::size_t end = start;
      std::size_t length = 1;
      while (end < text.size() && !ends_value(text, end, length)) end += length;
      text.replace(start, end - start, REDACTED);
      // Resumes behind the inserted text, since the old `end` no longer fits once the length has
      // changed.
      at = find_marker(text, marker, start + REDACTED.size());
    }
  }
  return text;
}

// The user part of an authority ("user:pass@host") would carry a password into the report.
std::string without_userinfo(std::string authority) {
  // Takes the last '@' before any path, query or fragment, so "a@b@host" keeps only "@host", and
  // an '@' in a query is not mistaken for the end of the user part.
  const std::size_t at = std::string_view(authority).substr(0, authority.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return authority;
  return std::string(REDACTED) + authority.substr(at);
}

std::string apply_address_rule(const std::string& text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos) return std::string(REDACTED);
  const std::string_view scheme = std::string_view(text).substr(0, separator);
  const std::string_view rest = std::string_view(text).substr(separator + 3);
  const std::size_t first = rest.find('/');
  const std::string authority = without_userinfo(std::string(rest.substr(0, first)));
  std::string out = std::string(scheme) + "://" + authority;
  if (first != std::string_view::npos) {
    const std::size_t second = rest.find('/', first + 1);
    const std::string_view segment =
        rest.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    // The replacement is added even when nothing follows the first segment; for a bare "/" the
    // path is dropped.
    if (!segment.empty()) out += "/" + std::string(segment) + "/" + std::string(REDACTED);
  }
  // What the address rule keeps (an address without a path keeps its query) may still hold a
  // marked secret.
  return apply_markers(std::move(out));
}

}  // namespace

nlohmann::json redact_for_debug(nlohmann::json value, std::string_view key) {
  // Tested before the type, so an object, number or null under a secret name also becomes the
  // replacement string.
  if (is_secret_name(key)) return std::string(REDACTED);
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [name, field] : value.items()) out[name] = redact_for_debug(std::move(field), name);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Elements have no key of their own; the empty one matches neither name check, so strings here
    // get the marker rule.
    for (auto& element : value) out.push_back(redact_for_debug(std::move(element), ""));
    return out;
  }
  if (value.is_string()) {
    if (is_address_name(key)) return apply_address_rule(value.get_ref<const std::string&>());
    return apply_markers(std::move(value.get_ref<std::string&>()));
  }
  return value;
}

}  // namespace tavrin::debug
