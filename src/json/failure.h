#pragma once

// The failure texts of the record reader and the descriptions of values inside them. The
// interface shows these texts as they are, so their wording is a contract.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/fwd.h"

namespace tavrin::json {

// null, boolean `true`, integer `5`, floating point `2.0`, string "a\"b", sequence, map.
std::string describe(const Value& value);

// "invalid type: {description}, expected {expected}"
std::string invalid_type(const Value& value, std::string_view expected);
// "invalid value: {description}, expected {expected}"
std::string invalid_value(const Value& value, std::string_view expected);
// "invalid length {count}, expected {expected}"
std::string invalid_length(std::size_t count, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
// "unknown variant `{tag}`, expected {tag_list(tags)}"
std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string tag_list(std::span<const std::string_view> tags);

// "struct {name} with {count} element(s)": what a positional form that ran out expected.
std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t count);
// "an array of length {count}": what a fixed-length list expected.
std::string array_of_length(std::size_t count);

}  // namespace tavrin::json
