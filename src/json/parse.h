#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tavrin::json {

// Arrays and objects nested deeper than this fail with "recursion limit exceeded": copying,
// comparing and printing a value tree recurse once per level.
inline constexpr std::size_t MAX_NESTING = 128;

// Reads JSON text into a value tree. Text that is not JSON (or not UTF-8) fails with the
// parser's position and reason; with DuplicateKeys::Refuse the first key met twice in one object,
// in document order, fails the whole text.
Result<Value> parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// The first key met twice in one object, in document order, and where that object sits: the keys
// that lead to it from the outermost object (array levels add none).
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;

  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

// Reads JSON text keeping the last value of a repeated key, and notes the first repeat in
// `repeated` (left empty when there is none). For a caller that refuses repeats by where they
// sit: a message whose envelope and payload are refused with different texts. `max_nesting`
// leaves room for an envelope around a payload that may nest MAX_NESTING levels itself.
Result<Value> parse(std::string_view text, std::optional<RepeatedKey>& repeated, std::size_t max_nesting = MAX_NESTING);

}  // namespace tavrin::json
