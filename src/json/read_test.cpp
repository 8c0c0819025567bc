/*
 * Checks the record reader against exact failure texts and expected values, from whole records
 * down to single numbers, tags and value descriptions. The sample types declare their fields and
 * tags beside them, and json::read finds these declarations by type. Most tests go through two
 * helpers, one that parses a literal and one that reduces a read to its failure text, and many run
 * over tables of cases. Since the texts are a contract with the interface, they are compared in
 * full.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sample {

using tavrin::json::field;
using tavrin::json::none;

enum class Codec : std::uint8_t { PcmF32, PcmI16, Opus };
// Tags stand in enumerator order, because the reader turns the index of the matched tag into the
// enumerator.
constexpr auto json_tags(std::type_identity<Codec>) { return tavrin::json::tags("pcm-f32", "pcm-i16", "opus"); }
enum class Profile : std::uint8_t { Collaborator, DashboardInput };
constexpr auto json_tags(std::type_identity<Profile>) { return tavrin::json::tags("collaborator", "dashboard-input"); }
enum class Lone : std::uint8_t { Only };
constexpr auto json_tags(std::type_identity<Lone>) { return tavrin::json::tags("only"); }

// The fields cover the three ways to treat absence: `id` and `gain` are required, `label` becomes
// empty, `port` and `bypassed` take a declared default.
struct Sample {
  std::string id;
  float gain = 0;
  std::optional<std::string> label;
  std::uint16_t port = 0;
  bool bypassed = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order of the fields is also the order of elements in the positional form. The declared
// default of `port` is 9 while the member starts at 0, so a 9 in a result shows that the
// declaration supplied it.
constexpr auto json_record(std::type_identity<Sample>) {
  return tavrin::json::record<Sample>("Sample", field("id", &Sample::id), field("gain", &Sample::gain),
                                      field("label", &Sample::label, none), field("port", &Sample::port, 9),
                                      field("bypassed", &Sample::bypassed, false));
}

// With a single field that may be absent, this record shows the difference between the two forms:
// an object may omit the key, an array must still hold the element.
struct One {
  std::optional<std::string> device;
};
constexpr auto json_record(std::type_identity<One>) {
  return tavrin::json::record<One>("One", field("deviceId", &One::device, none));
}

struct Empty {};
// Without fields the reader's loops over the field list expand to nothing, a case that needs its
// own test.
constexpr auto json_record(std::type_identity<Empty>) { return tavrin::json::record<Empty>("Empty"); }

// Nests a list of records, a tag and a raw value. The field order (samples, codec, data) differs
// from the sorted key order (codec, data, samples), so the tests can tell which of the two
// decides.
struct Holder {
  std::vector<Sample> samples;
  Codec codec = Codec::Opus;
  tavrin::json::Value data;
};
constexpr auto json_record(std::type_identity<Holder>) {
  return tavrin::json::record<Holder>("Holder", field("samples", &Holder::samples), field("codec", &Holder::codec),
                                      field("data", &Holder::data));
}

}  // namespace sample

namespace tavrin::json {
namespace {

// Calls the library's parser directly, so these tests do not depend on json::parse. A malformed
// literal throws and fails the test.
Value js(std::string_view text) { return Value::parse(text); }

template <typename T>
std::string failure_of(std::string_view text, Mode mode = Mode::Direct) {
  auto r = read<T>(js(text), mode);
  // A read that succeeds gives a marker no failure text equals, so an unexpected success shows up
  // as a plain mismatch.
  return r ? std::string("<read>") : r.error();
}

struct FailureCase {
  const char* json;
  const char* text;
};

TEST(RecordReader, FailureTexts) {
  // The order of checks decides many of these texts. In the last positional case the array has six
  // elements for five fields and also a bad `id`; the elements are read before the surplus is
  // checked, so the bad `id` is reported and not the length.
  const FailureCase cases[] = {
      // Other kinds than object and array name the record.
      {"null", "invalid type: null, expected struct Sample"},
      {"\"a\"", "invalid type: string \"a\", expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
      // Keys in byte order: of two bad values the one whose key sorts first is reported.
      {R"({"id": 5, "gain": "x"})", "invalid type: string \"x\", expected f32"},
      {R"({"port": "p", "id": 5})", "invalid type: integer `5`, expected a string"},
      // Absent required fields in field order ("id" before "gain", though "gain" sorts first).
      {R"({"port": 1})", "missing field `id`"},
      {R"({"id": "a"})", "missing field `gain`"},
      // A bad value wins over a missing field.
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
      // Keys are exact: another case is an unknown key.
      {R"({"ID": "a", "gain": 1})", "missing field `id`"},
      // A present null is read by the type: no default for it.
      {R"({"id": "a", "gain": 1, "bypassed": null})", "invalid type: null, expected a boolean"},
      {R"({"id": "a", "gain": null})", "invalid type: null, expected f32"},
      {R"({"id": "a", "gain": 1, "port": null})", "invalid type: null, expected u16"},
      {R"({"id": "a", "gain": 1, "label": 3})", "invalid type: integer `3`, expected a string"},
      // Positional form: running out fails at the first field without a default; a none field
      // still needs its element.
      {"[]", "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a", 1])", "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["a", 1, null, 2, true, 0])", "invalid length 6, expected fewer elements in array"},
      {R"([5, 1, null, 2, true, 0])", "invalid type: integer `5`, expected a string"},
      // u16: integer range gives invalid value, any float (even whole) invalid type.
      {R"({"id": "a", "gain": 1, "port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id": "a", "gain": 1, "port": 5004.0})", "invalid type: floating point `5004.0`, expected u16"},
      {R"({"id": "a", "gain": 1, "port": 1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"id": "a", "gain": 1, "port": "5004"})", "invalid type: string \"5004\", expected u16"},
      {R"({"id": "a", "gain": 1, "port": true})", "invalid type: boolean `true`, expected u16"},
      {R"({"id": "a", "gain": "3"})", "invalid type: string \"3\", expected f32"},
      {R"({"id": "a", "gain": [1]})", "invalid type: sequence, expected f32"},
      {R"({"id": "a", "gain": {}})", "invalid type: map, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<sample::Sample>(c.json), c.text) << c.json;
}

TEST(RecordReader, ObjectAndPositionalForms) {
  using sample::Sample;
  // In the positional case with three elements, positions 3 and 4 lie past the end, so `port`
  // becomes 9 and `bypassed` false. The object case with `extra` shows that an unknown key is
  // skipped whatever its value holds.
  const std::pair<const char*, Sample> cases[] = {
      {R"({"id": "a", "gain": 3})", {"a", 3.0f, std::nullopt, 9, false}},
      {R"({"gain": 3.25, "id": "a", "label": null, "extra": [1, {"x": null}]})", {"a", 3.25f, std::nullopt, 9, false}},
      {R"({"id": "", "gain": -2, "label": "l", "port": 65535, "bypassed": true})", {"", -2.0f, "l", 65535, true}},
      {R"(["a", 1, null])", {"a", 1.0f, std::nullopt, 9, false}},
      {R"(["a", 1, "l", 0])", {"a", 1.0f, "l", 0, false}},
      {R"(["a", 1, "l", 0, true])", {"a", 1.0f, "l", 0, true}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read<Sample>(js(text));
    // The check must stop the test here, because dereferencing a failed result below would be
    // undefined.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(RecordReader, SingleFieldAndEmptyRecords) {
  // The count in the text also decides its grammar: one field gives "element" without the plural.
  EXPECT_EQ(failure_of<sample::One>("[]"), "invalid length 0, expected struct One with 1 element");
  // An explicit null fills the position and reads as empty, unlike the missing element above.
  EXPECT_FALSE(read<sample::One>(js("[null]"))->device);
  // The key differs in case and so counts as unknown; the field is then absent and stays empty
  // without a failure.
  EXPECT_FALSE(read<sample::One>(js(R"({"DeviceId": "x"})"))->device);
  EXPECT_EQ(read<sample::One>(js(R"(["x"])"))->device, "x");

  // A record without fields takes any object and only the empty array.
  EXPECT_TRUE(read<sample::Empty>(js("{}")));
  EXPECT_TRUE(read<sample::Empty>(js(R"({"a": 1, "b": null})")));
  EXPECT_TRUE(read<sample::Empty>(js("[]")));
  // One element exceeds the zero fields. No field reads it, so its own type plays no part.
  EXPECT_EQ(failure_of<sample::Empty>("[1]"), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(failure_of<sample::Empty>("null"), "invalid type: null, expected struct Empty");
}

TEST(RecordReader, NestedListsEnumsAndRawValues) {
  EXPECT_EQ(failure_of<sample::Holder>(R"({"samples": 5, "codec": 1, "data": 0})"),
            "invalid type: integer `1`, expected string or map");  // "codec" sorts first
  // `codec` is missing here as well, but values are read before absent fields are looked for, so
  // the bad `samples` is reported.
  EXPECT_EQ(failure_of<sample::Holder>(R"({"samples": 5, "data": 0})"),
            "invalid type: integer `5`, expected a sequence");
  // No path: only the innermost fault.
  EXPECT_EQ(
      failure_of<sample::Holder>(R"({"samples": [{"id": "a", "gain": 1}, {"id": "b"}], "codec": "opus", "data": 0})"),
      "missing field `gain`");
  // The list itself is accepted, and its element then fails as a record, which is neither an
  // object nor an array.
  EXPECT_EQ(failure_of<sample::Holder>(R"({"samples": [1], "codec": "opus", "data": 0})"),
            "invalid type: integer `1`, expected struct Sample");
  // A raw value accepts anything, null included, but its key must still be present.
  EXPECT_EQ(failure_of<sample::Holder>(R"({"samples": [], "codec": "opus"})"), "missing field `data`");

  // All three levels use their less common form: the holder and the sample are positional, and the
  // codec is a map with null content. The sample has three elements, so its port comes from the
  // default.
  auto r = read<sample::Holder>(js(R"([[["a", 2, null]], {"pcm-i16": null}, null])"));
  ASSERT_TRUE(r) << r.error();
  // Indexing below needs at least one sample, so the test stops here if the count is wrong.
  ASSERT_EQ(r->samples.size(), 1u);
  EXPECT_EQ(r->samples[0].port, 9);
  EXPECT_EQ(r->codec, sample::Codec::PcmI16);
  EXPECT_TRUE(r->data.is_null());
  EXPECT_EQ(read<Value>(js(R"({"z": [1, 2.5]})"))->dump(), R"({"z":[1,2.5]})");
}

TEST(ValueReader, NumbersToF32) {
  // 3.4028235e38 is already slightly above the largest f32 when held as a double, so it takes the
  // rounding path as well. The largest unsigned integer rounds up to 2^64, and 1e-50 is below half
  // the smallest f32 and becomes zero.
  const std::pair<const char*, float> cases[] = {
      {"3", 3.0f},
      {"-3", -3.0f},
      {"3.25", 3.25f},
      {"0.1", 0.1f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Beyond the f32 range: rounds to nearest, then an infinity of the same sign.
      {"3.40282356e38", std::numeric_limits<float>::max()},
      {"3.4028236e38", std::numeric_limits<float>::infinity()},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  for (auto [text, expected] : cases) {
    auto r = read<float>(js(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected) << text;
  }
  EXPECT_EQ(failure_of<float>("null"), "invalid type: null, expected f32");
  EXPECT_EQ(failure_of<double>("\"1\""), "invalid type: string \"1\", expected f64");
}

TEST(ValueReader, IntegerRanges) {
  EXPECT_EQ(*read<std::uint32_t>(js("4294967295")), 4294967295u);
  // This is one above the largest u32. The failure names the value and not the type, since the
  // literal is still an integer.
  EXPECT_EQ(failure_of<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(failure_of<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  // A whole float is refused by its type, before any range is considered.
  EXPECT_EQ(failure_of<std::uint32_t>("2.0"), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(failure_of<std::uint32_t>("2.5"), "invalid type: floating point `2.5`, expected u32");
  // The lowest i64 has no positive counterpart, so this checks that the bound itself is accepted.
  EXPECT_EQ(*read<std::int64_t>(js("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  // The literal is 2^63, which the parser stores as unsigned. It is therefore compared with the
  // i64 maximum in the unsigned branch and refused as a value.
  EXPECT_EQ(failure_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(failure_of<std::int64_t>("1.5"), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(failure_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  // One below the lowest i32. The 64-bit read compares it with the narrower bounds before the
  // result is cast down.
  EXPECT_EQ(failure_of<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  // Integer literals beyond 64 bits are floats in the value tree.
  EXPECT_EQ(failure_of<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

TEST(ValueReader, TextsFlagsOptionals) {
  EXPECT_EQ(failure_of<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(failure_of<bool>("0"), "invalid type: integer `0`, expected a boolean");
  // The failure is that of the inner type; the optional adds no mention that null would also do.
  EXPECT_EQ(failure_of<std::optional<std::string>>("false"), "invalid type: boolean `false`, expected a string");
  EXPECT_FALSE(*read<std::optional<std::string>>(js("null")));
  // The first star opens the result and the second the optional: an empty text is present, unlike
  // null.
  EXPECT_EQ(**read<std::optional<std::string>>(js("\"\"")), "");
}

TEST(ValueReader, FixedLengthLists) {
  using Ten = std::array<float, 10>;
  // Nine elements read well, then index 9 finds none, and the text gives the actual length.
  EXPECT_EQ(failure_of<Ten>("[1,2,3,4,5,6,7,8,9]"), "invalid length 9, expected an array of length 10");
  // All ten places are filled before the surplus is noticed, so a bad element among them would be
  // reported first.
  EXPECT_EQ(failure_of<Ten>("[1,2,3,4,5,6,7,8,9,10,11]"), "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(failure_of<Ten>("[1,\"2\",3]"), "invalid type: string \"2\", expected f32");  // elements before length
  EXPECT_EQ(failure_of<Ten>("{}"), "invalid type: map, expected an array of length 10");
  // The last element has a value that the index sequence would not give, so the check proves that
  // position 9 was really filled from the text.
  EXPECT_EQ((*read<Ten>(js("[0,1,2,3,4,5,6,7,8,-9.5]")))[9], -9.5f);
}

TEST(TagReader, Forms) {
  using sample::Codec;
  EXPECT_EQ(*read<Codec>(js("\"opus\"")), Codec::Opus);
  EXPECT_EQ(*read<Codec>(js(R"({"pcm-i16": null})")), Codec::PcmI16);
  // Tags are compared byte by byte, without folding case or trimming spaces. An empty map and a
  // map with two keys give the same text, since both are refused by their size before any key is
  // looked at.
  const FailureCase cases[] = {
      {"\"Opus\"", "unknown variant `Opus`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
      {"\" opus\"", "unknown variant ` opus`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
      {"24", "invalid type: integer `24`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"opus\"]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"opus": null, "pcm-f32": null})", "invalid value: map, expected map with a single key"},
      // The tag is checked before the content.
      {R"({"mp3": true})", "unknown variant `mp3`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
      {R"({"opus": true})", "invalid type: boolean `true`, expected unit"},
      {R"({"opus": {}})", "invalid type: map, expected unit"},
      {R"({"opus": 1.5})", "invalid type: floating point `1.5`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<Codec>(c.json), c.text) << c.json;
  // Inside a buffered tagged union an empty map also counts as empty content.
  EXPECT_EQ(*read<Codec>(js(R"({"opus": {}})"), Mode::Buffered), Codec::Opus);
  // Buffered mode widens the rule by the empty map alone; a map with an entry is still refused.
  EXPECT_EQ(failure_of<Codec>(R"({"opus": {"a": 1}})", Mode::Buffered), "invalid type: map, expected unit");
}

TEST(TagReader, TagListTexts) {
  // Two tags are joined with "or" and a single tag stands alone; the form with "one of" appears in
  // the codec cases, which have three.
  EXPECT_EQ(failure_of<sample::Profile>("\"x\""), "unknown variant `x`, expected `collaborator` or `dashboard-input`");
  EXPECT_EQ(failure_of<sample::Lone>("\"x\""), "unknown variant `x`, expected `only`");
  // Checks the opposite direction, from enumerator to tag, with the second entry so that a fixed
  // index of zero would not pass.
  EXPECT_EQ(tag_of(sample::Profile::DashboardInput), "dashboard-input");
}

TEST(Describe, ValueDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-12", "integer `-12`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.0", "floating point `2.0`"},
      {"2e0", "floating point `2.0`"},
      {"3.25", "floating point `3.25`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e39", "floating point `1e39`"},
      {"1.5e300", "floating point `1.5e300`"},
      {"1e-7", "floating point `1e-7`"},
      {"0.001", "floating point `0.001`"},
      {"1e16", "floating point `1e16`"},
      {"\"wav\"", "string \"wav\""},
      {R"("a\"b\\c\n\t\r\u0000\u001f\u007f é")", R"(string "a\"b\\c\n\t\r\0\u{1f}\u{7f} é")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (auto [text, description] : cases) EXPECT_EQ(describe(js(text)), description) << text;
}

}  // namespace
}  // namespace tavrin::json
