#pragma once

#include <string>
#include <string_view>

namespace tavrin::json {

// The text as a double-quoted literal: quote, backslash, tab, carriage return, line feed and NUL
// as backslash escapes, other control characters as \u{hex}; everything else (UTF-8 included)
// unchanged. Used wherever a text is shown as a quoted value (log fields, error descriptions).
std::string quoted_escaped(std::string_view text);

}  // namespace tavrin::json
