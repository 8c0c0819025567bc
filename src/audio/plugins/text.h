#pragma once

// Text from plugin-provided bytes and code units: invalid input becomes U+FFFD, never an error.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::audio::plugins::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The text when it is valid UTF-8, nothing otherwise.
std::optional<std::string> utf8_strict(std::string_view bytes);
// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16(std::span<const char16_t> units);

}  // namespace tavrin::audio::plugins::text
