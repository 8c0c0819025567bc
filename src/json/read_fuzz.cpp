// Any text must give a value or a failure text, never a crash; what reads must write back and
// read again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"

namespace fuzz_records {

using tavrin::json::field;

enum class Tag : std::uint8_t { A, B, C };
// The position of a tag is the value of its enumerator: "b" has index 1 and reads as Tag::B.
constexpr auto json_tags(std::type_identity<Tag>) { return tavrin::json::tags("a", "b", "c"); }

struct Inner {
  float level = 0;
  std::optional<std::string> name;
  std::array<float, 3> bands{};
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The reader finds this function by argument-dependent lookup through the type argument, so it
// must stay in the namespace of Inner.
constexpr auto json_record(std::type_identity<Inner>) {
  return tavrin::json::record<Inner>("Inner", field("level", &Inner::level),
                                     field("name", &Inner::name, tavrin::json::none),
                                     field("bands", &Inner::bands, std::array<float, 3>{}));
}

struct Outer {
  std::string id;
  std::uint16_t port = 0;
  std::uint32_t count = 1;
  std::int64_t frame = 0;
  bool flag = false;
  Tag tag = Tag::A;
  std::optional<Tag> maybe;
  std::vector<Inner> inner;
  friend bool operator==(const Outer&, const Outer&) = default;
};
// Required fields and fields with defaults are mixed here, so that inputs can reach both outcomes
// for an absent field.
constexpr auto json_record(std::type_identity<Outer>) {
  return tavrin::json::record<Outer>(
      "Outer", field("id", &Outer::id), field("port", &Outer::port), field("count", &Outer::count, 1),
      field("frame", &Outer::frame, 0), field("flag", &Outer::flag, false), field("tag", &Outer::tag),
      field("maybe", &Outer::maybe, std::optional<Tag>{}), field("inner", &Outer::inner));
}

}  // namespace fuzz_records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::json;
  // The input has no terminating zero, so its length must travel with it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parse(text, DuplicateKeys::Refuse);
  auto value = parse(text);
  // Refusing repeated keys can only narrow what is accepted. A text that passes the strict parse
  // must therefore pass the lenient one, while the reverse need not hold.
  if (strict && !value) std::abort();
  if (!value) return 0;
  for (Mode mode : {Mode::Direct, Mode::Buffered}) {
    auto outer = read<fuzz_records::Outer>(*value, mode);
    if (!outer) {
      // An empty failure text would leave the interface with nothing to show, so it counts as a
      // crash.
      if (outer.error().empty()) std::abort();
      continue;
    }
    // Infinite levels are written as null, the one value that then fails to read back.
    auto again = read<fuzz_records::Outer>(Value::parse(write(*outer).dump()), mode);
    // A level of 1e39 reads as infinity, is written as null and must then fail with exactly this
    // text. If the second read succeeds, the records must be equal. Value::parse throws on
    // malformed text and nothing here catches it, so unreadable output also ends the run.
    if (again ? !(*again == *outer) : again.error() != "invalid type: null, expected f32") std::abort();
  }
  return 0;
}
