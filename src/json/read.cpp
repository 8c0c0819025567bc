/*
 * Turns single JSON values into texts, flags, numbers and tag indexes, or into a failure text that
 * describes the value and what was expected. The read template picks one of these functions by the
 * target type and passes its failure on unchanged. Checks go from kind to range: a value of the
 * wrong kind is an invalid type, an integer out of range an invalid value. The functions keep no
 * state.
 */
#include "json/read.h"

#include <algorithm>
#include <cmath>

namespace tavrin::json {

namespace {

// The nearest f32, overflowing to an infinity of the same sign. Done by hand: a double outside
// the f32 range makes static_cast undefined. Rounding to nearest, FLT_MAX is kept up to (not
// including) FLT_MAX plus half its ulp, 2^103.
float narrow_to_f32(double d) {
  constexpr double max = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double limit = max + 0x1p103;
  // NaN compares false with everything, so without this line it would fall through both range
  // tests and come out as the largest float.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) <= max) return static_cast<float>(d);
  const float inf = std::numeric_limits<float>::infinity();
  // The limit itself is a tie that rounds to infinity, hence >=. For example 3.40282356e38 lies
  // below it and gives the largest float, while 3.4028236e38 lies above it and gives infinity.
  if (std::fabs(d) >= limit) return d < 0 ? -inf : inf;
  return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
}

}  // namespace

Result<std::string> read_text(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

Result<bool> read_flag(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<float> read_f32(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_unsigned:
      // Even the largest 64-bit integer, about 1.8e19, is far inside the f32 range, so a plain
      // cast is defined here; it may still round, as f32 holds 24 significant bits.
      return static_cast<float>(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return static_cast<float>(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return narrow_to_f32(value.get<double>());
    default:
      return std::unexpected(invalid_type(value, "f32"));
  }
}

Result<double> read_f64(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return value.get<double>();
    default:
      return std::unexpected(invalid_type(value, "f64"));
  }
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  if (value.type() == Value::value_t::number_unsigned) {
    const auto u = value.get<std::uint64_t>();
    if (u > max) return std::unexpected(invalid_value(value, expected));
    return u;
  }
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer has this type even when it is positive, so both signs are handled.
  if (value.type() == Value::value_t::number_integer) {
    const auto i = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when max
    // is the u64 maximum.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::uint64_t>(i);
  }
  // Floats are refused even when whole (2.0): the document must say what it means.
  return std::unexpected(invalid_type(value, expected));
}

Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (value.type() == Value::value_t::number_unsigned) {
    const auto u = value.get<std::uint64_t>();
    // The cast needs a max that is not negative. For i64, 9223372036854775808 is one above max and
    // is refused here, before the narrowing cast could change its sign.
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::int64_t>(u);
  }
  if (value.type() == Value::value_t::number_integer) {
    const auto i = value.get<std::int64_t>();
    if (i < min || i > max) return std::unexpected(invalid_value(value, expected));
    return i;
  }
  return std::unexpected(invalid_type(value, expected));
}

Result<std::size_t> read_tag(const Value& value, std::span<const std::string_view> tags, Mode mode) {
  auto find = [&](const std::string& tag) -> Result<std::size_t> {
    const auto it = std::find(tags.begin(), tags.end(), tag);
    if (it == tags.end()) return std::unexpected(unknown_variant(tag, tags));
    // The caller casts this index straight to the enumeration, so the order of the tags must match
    // the order of the enumerators, counted from zero.
    return static_cast<std::size_t>(it - tags.begin());
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  // This also refuses the empty map, so begin() below refers to a real entry.
  if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
  auto index = find(value.begin().key());
  if (!index) return index;
  const Value& content = value.begin().value();
  // Buffered mode takes {"opus": {}} like {"opus": null}; direct mode takes just the null.
  const bool unit = content.is_null() || (mode == Mode::Buffered && content.is_object() && content.empty());
  if (!unit) return std::unexpected(invalid_type(content, "unit"));
  return index;
}

}  // namespace tavrin::json
