/*
 * Brings a typed language tag to one lower-case form or refuses it. normalize_language trims,
 * rewrites, then checks length, placeholders and shape; the later checks rely on text that is
 * already lowered and free of "_". Trimming works on raw bytes, decoding one character at a time
 * from either end.
 */
#include "audio/graph/language.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tavrin::audio::graph {

namespace {

// The code points with Unicode's White_Space property; U+200B, the zero width space, is not one of
// them.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0u) == 0x80u; }

// Length of the White_Space character that starts at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // A continuation byte or a four-byte lead gives 0, so neither is taken for the start of white
  // space.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0u) == 0xC0u ? 2 : (b0 & 0xF0u) == 0xE0u ? 3 : 0;
  if (len == 0 || i + len > text.size()) return 0;  // no White_Space needs 4 bytes
  // The lead byte gives its low bits and each continuation byte six more: E3 80 80 goes through
  // 0x3 and 0xC0 to 0x3000.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : (b0 & 0x0Fu);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(b)) return 0;
    c = (c << 6) | (b & 0x3Fu);
  }
  return is_white_space(c) ? len : 0;
}

// Length of the White_Space character that ends at text[end - 1], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // Needs end > 0. The walk back covers at most two continuation bytes, enough for a three-byte
  // character.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  const std::size_t len = white_space_at(text, start);
  // The character must reach exactly to end. For a space and then a stray 0x80, the space covers
  // one byte of two, so nothing is trimmed.
  return start + len == end ? len : 0;
}

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool well_formed(std::string_view tag) {
  bool first = true;
  while (true) {
    const std::size_t dash = tag.find('-');
    const std::string_view part = tag.substr(0, dash);
    if (first) {
      if (part.size() < 2 || part.size() > 3 || !std::ranges::all_of(part, is_ascii_letter)) return false;
    } else if (part.size() < 2 || part.size() > 8 ||
               !std::ranges::all_of(part, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); })) {
      return false;
    }
    if (dash == std::string_view::npos) return true;
    // After a trailing dash the rest is empty and the next round refuses it for its size, so "en-"
    // fails.
    tag.remove_prefix(dash + 1);
    first = false;
  }
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> normalize_language(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string tag(trimmed);
  for (char& c : tag) {
    // Done before the comparisons below, so that "auto_detect" and "AUTO" match their
    // placeholders.
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (tag.size() < 2 || tag.size() > 35) return std::nullopt;
  // "und" has a valid shape, so well_formed alone would let it through.
  constexpr std::array<std::string_view, 4> placeholders = {"und", "auto", "unknown", "auto-detect"};
  if (std::ranges::find(placeholders, tag) != placeholders.end()) return std::nullopt;
  if (!well_formed(tag)) return std::nullopt;
  return tag;
}

}  // namespace tavrin::audio::graph
