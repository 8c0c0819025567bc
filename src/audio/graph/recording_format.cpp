/*
 * Turns JSON into a RecordingFormat and back. Reading first settles the "kind" tag, taken from the
 * key of an object or the first element of an array, and turns it into a variant index. That index
 * picks the reader instantiated for the one alternative, which then reads the remaining fields.
 * Writing goes the other way, with the alternative's own fields first and the tag added after.
 */
#include "audio/graph/recording_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/write.h"

namespace tavrin::audio::graph {

namespace {

using json::Result;
using json::Value;
using Alternatives = decltype(RecordingFormat::variant);

// The tag's position in recording_kinds() becomes the variant index, so that list and the variant
// must keep the same order: "opus" gives 2, which is Opus. The match is exact, so "WAV" is
// refused.
Result<std::size_t> read_kind(const Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  constexpr auto kinds = recording_kinds();
  const auto& text = tag.get_ref<const std::string&>();
  const auto it = std::find(kinds.begin(), kinds.end(), text);
  if (it == kinds.end()) return std::unexpected(json::unknown_variant(text, kinds));
  return static_cast<std::size_t>(it - kinds.begin());
}

// The variant's fields, read from the buffered rest of the value: from the object (where "kind"
// is no field and is skipped like any unknown key), or from the array after the tag.
template <std::size_t I>
Result<RecordingFormat> read_variant(const Value& value) {
  using V = std::variant_alternative_t<I, Alternatives>;
  constexpr auto rec = json_record(std::type_identity<V>{});
  constexpr std::size_t fields = std::tuple_size_v<decltype(rec.fields)>;
  V out{};
  if (value.is_object()) {
    if (auto r = json::read_object_fields(rec, value, out, json::Mode::Buffered); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return RecordingFormat{out};
  }
  if (auto r = json::read_array_fields(rec, value, 1, out, json::Mode::Buffered, "struct variant "); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The tag is not counted. An empty array has already failed in json_read for want of a tag, so
  // the subtraction cannot wrap. ["wav", "f32", 5] gives 2 against 1 field and is refused.
  const std::size_t rest = value.size() - 1;
  if (rest > fields) {
    return std::unexpected(
        json::invalid_length(rest, fmt::format("{} {} in sequence", fields, fields == 1 ? "element" : "elements")));
  }
  return RecordingFormat{out};
}

template <std::size_t... I>
Result<RecordingFormat> read_variant_at(std::size_t index, const Value& value, std::index_sequence<I...>) {
  using Reader = Result<RecordingFormat> (*)(const Value&);
  // One reader per alternative turns the runtime index into a compile-time one. The index is not
  // checked here and must come from read_kind.
  constexpr std::array<Reader, sizeof...(I)> readers{&read_variant<I>...};
  return readers[index](value);
}

}  // namespace

Result<RecordingFormat> json_read(std::type_identity<RecordingFormat>, const Value& value, json::Mode) {
  // Stands unless a tag is found, so {} and [] both report the missing "kind".
  Result<std::size_t> kind = std::unexpected(json::missing_field("kind"));
  if (value.is_object()) {
    if (const auto it = value.find("kind"); it != value.end()) kind = read_kind(*it);
  } else if (value.is_array()) {
    if (!value.empty()) kind = read_kind(value[0]);
  } else {
    return std::unexpected(json::invalid_type(value, "internally tagged enum RecordingFormat"));
  }
  if (!kind) return std::unexpected(std::move(kind.error()));
  return read_variant_at(*kind, value, std::make_index_sequence<std::variant_size_v<Alternatives>>{});
}

Value json_write(const RecordingFormat& format) {
  Value out = std::visit([](const auto& v) { return json::write(v); }, format.variant);
  out["kind"] = std::string(kind_tag(format));
  return out;
}

}  // namespace tavrin::audio::graph
