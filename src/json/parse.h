#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/value.h"

namespace tavrin::json {

enum class DuplicateKeys : std::uint8_t {
  KeepLast,  // the value tree's own rule: a repeated key keeps its last value
  Refuse,    // a key repeated within one object fails with "duplicate field `{}`"
};

// Arrays and objects nested deeper than this fail with "recursion limit exceeded": copying,
// comparing and printing a value tree recurse once per level.
inline constexpr std::size_t MAX_NESTING = 128;

// Reads JSON text into a value tree. Text that is not JSON (or not UTF-8) fails with the
// parser's position and reason; with DuplicateKeys::Refuse the first key met twice in one object,
// in document order, fails the whole text.
Result<Value> parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

}  // namespace tavrin::json
