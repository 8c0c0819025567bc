#pragma once

// The strict record reader shared by every JSON record and every IPC argument. Records and
// tagged enumerations are declared with json/record.h.
//
// json::read<T>(value) reads such types and also texts, flags, numbers, optionals (null is none),
// lists, fixed-length lists and raw values (json::Value, taken unchanged).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/failure.h"
#include "json/record.h"
#include "json/value.h"

namespace tavrin::json {

template <typename T>
concept CustomRead = requires(const Value& v, Mode m) {
  { json_read(std::type_identity<T>{}, v, m) } -> std::same_as<Result<T>>;
};

// The primitive reads, each with the expected part of its failure texts.
Result<std::string> read_text(const Value& value);  // "a string"
Result<bool> read_flag(const Value& value);         // "a boolean"
Result<float> read_f32(const Value& value);         // "f32"; beyond range: ±inf
Result<double> read_f64(const Value& value);        // "f64"
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected);
// A tag as a string or as a map with the tag as its only key and null content; gives the index of
// the tag in `tags`. The form is tested first, then the tag, then the content.
Result<std::size_t> read_tag(const Value& value, std::span<const std::string_view> tags, Mode mode);

template <typename T>
Result<T> read(const Value& value, Mode mode = Mode::Direct);

namespace detail {

template <typename T>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

template <typename Rec, typename M, typename Absent>
bool read_field(const Field<Rec, M, Absent>& field, const Value& value, Rec& out, Mode mode, std::string& failure) {
  auto r = read<M>(value, mode);
  if (!r) {
    failure = std::move(r.error());
    return false;
  }
  out.*field.member = std::move(*r);
  return true;
}

}  // namespace detail

// The two forms of a record, for readers of tagged unions that wrap records (see
// RecordingFormat); json::read<T> uses them for every record.
//
// Object form: keys in the object's (sorted) order, unknown keys unread, the first failing value
// wins; then the first absent required field in field order.
template <typename Rec, typename... Fields>
Result<void> read_object_fields(const Record<Rec, Fields...>& rec, const Value& object, Rec& out, Mode mode) {
  std::array<bool, sizeof...(Fields)> seen{};
  std::string failure;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = true;
      (void)((std::get<I>(rec.fields).key == key
                  ? (seen[I] = true,
                     result = detail::read_field(std::get<I>(rec.fields), it.value(), out, mode, failure), true)
                  : false) ||
             ...);
      return result;
    }
    (std::index_sequence_for<Fields...>{});
    if (!ok) return std::unexpected(std::move(failure));
  }
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto absent = [&](const auto& field, bool was_seen) {
      using Absent = std::remove_cvref_t<decltype(field.absent)>;
      if (was_seen) return true;
      if constexpr (std::same_as<Absent, Required>) {
        failure = missing_field(field.key);
        return false;
      } else if constexpr (std::same_as<Absent, None>) {
        out.*field.member = std::nullopt;
        return true;
      } else {
        out.*field.member = field.absent.value;
        return true;
      }
    };
    (void)absent;  // unused by records without fields
    return (absent(std::get<I>(rec.fields), seen[I]) && ...);
  }
  (std::index_sequence_for<Fields...>{});
  if (!complete) return std::unexpected(std::move(failure));
  return {};
}

// Array form from element `offset` on: elements in field order; when they run out, defaults
// until the first field without one, which fails at its position with the expected part
// "{prefix}{name} with {n} elements". Surplus elements are the caller's check.
template <typename Rec, typename... Fields>
Result<void> read_array_fields(const Record<Rec, Fields...>& rec, const Value& array, std::size_t offset, Rec& out,
                               Mode mode, std::string_view prefix) {
  const std::size_t count = array.size() > offset ? array.size() - offset : 0;
  std::string failure;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto step = [&](const auto& field, std::size_t position) {
      using Absent = std::remove_cvref_t<decltype(field.absent)>;
      if (position < count) return detail::read_field(field, array[offset + position], out, mode, failure);
      if constexpr (!std::same_as<Absent, Required> && !std::same_as<Absent, None>) {
        out.*field.member = field.absent.value;
        return true;
      } else {
        failure = invalid_length(position, struct_with_elements(prefix, rec.name, sizeof...(Fields)));
        return false;
      }
    };
    (void)step;
    return (step(std::get<I>(rec.fields), I) && ...);
  }
  (std::index_sequence_for<Fields...>{});
  if (!ok) return std::unexpected(std::move(failure));
  return {};
}

namespace detail {

template <typename Rec, typename... Fields>
Result<Rec> read_record(const Record<Rec, Fields...>& rec, const Value& value, Mode mode) {
  Rec out{};
  if (value.is_object()) {
    if (auto r = read_object_fields(rec, value, out, mode); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  if (value.is_array()) {
    if (auto r = read_array_fields(rec, value, 0, out, mode, "struct "); !r)
      return std::unexpected(std::move(r.error()));
    if (value.size() > sizeof...(Fields))
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, std::string("struct ").append(rec.name)));
}

}  // namespace detail

template <typename T>
Result<T> read(const Value& value, Mode mode) {
  if constexpr (CustomRead<T>) {
    return json_read(std::type_identity<T>{}, value, mode);
  } else if constexpr (RecordType<T>) {
    return detail::read_record(json_record(std::type_identity<T>{}), value, mode);
  } else if constexpr (TaggedEnum<T>) {
    constexpr auto all = tags_of<T>();
    auto index = read_tag(value, all, mode);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (std::same_as<T, Value>) {
    return value;
  } else if constexpr (std::same_as<T, std::string>) {
    return read_text(value);
  } else if constexpr (std::same_as<T, bool>) {
    return read_flag(value);
  } else if constexpr (std::same_as<T, float>) {
    return read_f32(value);
  } else if constexpr (std::same_as<T, double>) {
    return read_f64(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r =
        read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else if constexpr (detail::is_optional<T>) {
    if (value.is_null()) return T{};
    auto r = read<typename T::value_type>(value, mode);
    if (!r) return std::unexpected(std::move(r.error()));
    return T(std::move(*r));
  } else if constexpr (detail::is_vector<T>) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto r = read<typename T::value_type>(element, mode);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::is_array<T>) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    if (!value.is_array()) return std::unexpected(invalid_type(value, array_of_length(n)));
    T out{};
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= value.size()) return std::unexpected(invalid_length(value.size(), array_of_length(n)));
      auto r = read<typename T::value_type>(value[i], mode);
      if (!r) return std::unexpected(std::move(r.error()));
      out[i] = std::move(*r);
    }
    if (value.size() > n) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return out;
  } else {
    static_assert(detail::always_false<T>, "no JSON reading rules for this type");
  }
}

}  // namespace tavrin::json
