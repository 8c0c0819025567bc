#pragma once

// The declarations of JSON records and tagged enumerations, without the value tree: a header that
// declares a record includes this, and only the code that reads or writes one needs json/read.h
// or json/write.h.
//
// A record is declared once, beside its type, as its table of fields in field order (the order
// gives each field its position in the array form and decides which absent key is reported):
//
//   struct GainData { float gain_db = 0; bool bypassed = false; };
//   constexpr auto json_record(std::type_identity<GainData>) {
//     return json::record<GainData>("GainData",
//                                   json::field("gainDb", &GainData::gain_db),             // required
//                                   json::field("bypassed", &GainData::bypassed, false));  // default
//   }
//
// json::none in place of a default marks an optional member that is none when its key is absent
// from an object; the array form still needs its element. An enumeration lists its tags in the
// order of its values (0, 1, ...):
//
//   enum class NetCodec : std::uint8_t { PcmF32, PcmI16, Opus };
//   constexpr auto json_tags(std::type_identity<NetCodec>) { return json::tags("pcm-f32", "pcm-i16", "opus"); }
//
// A type with rules of its own provides json_read(std::type_identity<T>, const Value&, Mode) (and
// json_write(const T&) for the writer). The three hooks are found by argument-dependent lookup:
// declare them in the type's namespace or as hidden friends.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/fwd.h"

namespace tavrin::json {

// Where a value is read. Inside a tagged union whose content was set aside before its tag was
// known (the fields of a recording format), an empty map also counts as a tag's empty content.
enum class Mode : std::uint8_t { Direct, Buffered };

// What an absent key gives: a failure, none, or a default (the latter also in the array form).
struct Required {};
struct None {};
inline constexpr None none{};
template <typename M>
struct Default {
  M value;
};

template <typename Rec, typename M, typename Absent>
struct Field {
  std::string_view key;
  M Rec::*member;
  Absent absent;
};

template <typename Rec, typename... Fields>
struct Record {
  std::string_view name;
  std::tuple<Fields...> fields;
};

namespace detail {
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <typename T>
inline constexpr bool is_vector = false;
template <typename T, typename A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <typename T>
inline constexpr bool is_array = false;
template <typename T, std::size_t N>
inline constexpr bool is_array<std::array<T, N>> = true;
template <typename T>
inline constexpr bool always_false = false;
}  // namespace detail

template <typename Rec, typename M>
constexpr Field<Rec, M, Required> field(std::string_view key, M Rec::*member) {
  return {key, member, {}};
}

template <typename Rec, typename M>
  requires detail::is_optional<M>
constexpr Field<Rec, M, None> field(std::string_view key, M Rec::*member, None) {
  return {key, member, {}};
}

template <typename Rec, typename M, typename V>
  requires(!std::same_as<std::remove_cvref_t<V>, None> && std::constructible_from<M, V>)
constexpr Field<Rec, M, Default<M>> field(std::string_view key, M Rec::*member, V&& value) {
  return {key, member, Default<M>{M(std::forward<V>(value))}};
}

template <typename Rec, typename... Fields>
constexpr Record<Rec, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <typename... Names>
constexpr std::array<std::string_view, sizeof...(Names)> tags(Names... names) {
  return {std::string_view(names)...};
}

template <typename T>
concept RecordType = requires { json_record(std::type_identity<T>{}); };
template <typename T>
concept TaggedEnum = std::is_enum_v<T> && requires { json_tags(std::type_identity<T>{}); };

template <TaggedEnum E>
constexpr auto tags_of() {
  return json_tags(std::type_identity<E>{});
}

// The tag of an enumeration value ("" for a value outside its list).
template <TaggedEnum E>
constexpr std::string_view tag_of(E value) {
  constexpr auto all = tags_of<E>();
  const auto i = static_cast<std::size_t>(value);
  return i < all.size() ? all[i] : std::string_view{};
}

}  // namespace tavrin::json
