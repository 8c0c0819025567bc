#pragma once

// Writes the readable types back as JSON values: records as objects with every field (none as
// null), enumerations as their tags, f32 values in their own shortest form.

#include <tuple>

#include "json/read.h"

namespace tavrin::json {

// An f32 as the JSON number with its shortest digits: 0.1f gives 0.1, not 0.10000000149011612.
// Non-finite values stay as they are (the tree dumps them as null).
Value write_f32(float value);

template <typename T>
concept CustomWrite = requires(const T& t) {
  { json_write(t) } -> std::same_as<Value>;
};

template <typename T>
Value write(const T& value) {
  if constexpr (CustomWrite<T>) {
    return json_write(value);
  } else if constexpr (RecordType<T>) {
    Value out = Value::object();
    std::apply([&](const auto&... field) { ((out[std::string(field.key)] = write(value.*field.member)), ...); },
               json_record(std::type_identity<T>{}).fields);
    return out;
  } else if constexpr (TaggedEnum<T>) {
    return Value(std::string(tag_of(value)));
  } else if constexpr (std::same_as<T, float>) {
    return write_f32(value);
  } else if constexpr (std::same_as<T, Value> || std::same_as<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(value);
  } else if constexpr (detail::is_optional<T>) {
    return value ? write(*value) : Value();
  } else if constexpr (detail::is_vector<T> || detail::is_array<T>) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(write(element));
    return out;
  } else {
    static_assert(detail::always_false<T>, "no JSON writing rules for this type");
  }
}

}  // namespace tavrin::json
