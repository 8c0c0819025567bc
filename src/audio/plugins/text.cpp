/*
 * Turns plugin bytes and UTF-16 units into UTF-8. Both byte functions step through the input by
 * sequence length, where 0 marks an invalid position: one substitutes there, the other gives up.
 * The UTF-16 path joins surrogate pairs before encoding.
 */
#include "audio/plugins/text.h"

#include "json/utf8.h"

#include <cstdint>

namespace tavrin::audio::plugins::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = json::utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += REPLACEMENT;
      // Skips a single byte, so a valid character right after a bad byte survives.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> utf8_strict(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = json::utf8_sequence_length(bytes, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return std::string(bytes);
}

std::string utf16(std::span<const char16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // The bound is tested before the next unit is read; a high surrogate at the very end falls
    // through to the replacement.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, encoded as F0 9F 98 80.
      append(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += REPLACEMENT;
    } else {
      append(out, u);
    }
  }
  return out;
}

}  // namespace tavrin::audio::plugins::text
