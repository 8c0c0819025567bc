#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::graph {

// The text without leading and trailing Unicode White_Space. Bytes that are not UTF-8 are never
// trimmed.
std::string_view trim_white_space(std::string_view text);

// A language tag as typed or stored, in the one form that names a text-to-speech stream
// everywhere: trimmed, "_" as "-", ASCII letters in lower case; a primary part of 2 or 3 letters
// and further parts of 2 to 8 letters or digits, 2 to 35 bytes in all. None for anything else,
// and for the placeholders "und", "auto", "unknown" and "auto-detect".
std::optional<std::string> normalize_language(std::string_view text);

}  // namespace tavrin::audio::graph
