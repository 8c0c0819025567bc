#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin::json {

// RFC 3629 well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length (1 to 4) of the well-formed sequence that starts at `at`, 0 where none does: an
// invalid or stray byte, an overlong form, a surrogate, a value above U+10FFFF, a cut sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

}  // namespace tavrin::json
