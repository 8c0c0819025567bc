/*
 * Builds the texts for failures in reading JSON. describe names the value that was found, with its
 * content for booleans, numbers and strings but only its kind for arrays, objects and binary data;
 * invalid_type and invalid_value set that against what the caller expected. tag_list words the
 * permitted tags for unknown_variant. The functions only return text, so passing it on as an error
 * is up to the caller.
 */
#include "json/failure.h"

#include <fmt/format.h>

#include "json/escape.h"
#include "json/shortest_float.h"
#include "json/value.h"

namespace tavrin::json {

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores non-negative integers as unsigned, so values above the int64_t range, such
    // as 18446744073709551615, must be read as uint64_t to print correctly.
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", json::shortest(value.get<double>()));
    // Escaping keeps quotes and line breaks in the string from breaking up the message; get_ref
    // avoids a copy.
    case Value::value_t::string: return "string " + json::quoted_escaped(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  // A discarded value leaves the switch and is described like null.
  return "null";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Value& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags) {
  return fmt::format("unknown variant `{}`, expected {}", tag, tag_list(tags));
}

std::string tag_list(std::span<const std::string_view> tags) {
  switch (tags.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", tags[0]);
    case 2:
      return fmt::format("`{}` or `{}`", tags[0], tags[1]);
    default:
      break;
  }
  // Three or more tags are joined by commas alone: a, b, c gives one of `a`, `b`, `c`.
  std::string out = "one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += tags[i];
    out += '`';
  }
  return out;
}

std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t count) {
  // The prefix must bring its own trailing space. Only a count of 1 takes the singular, so 0 gives
  // "0 elements".
  return fmt::format("{}{} with {} {}", prefix, name, count, count == 1 ? "element" : "elements");
}

std::string array_of_length(std::size_t count) { return fmt::format("an array of length {}", count); }

}  // namespace tavrin::json
