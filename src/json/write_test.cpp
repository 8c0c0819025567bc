/*
 * Checks JSON writing through dumped text, first for single f32 values and then for a record that
 * is read, filled with defaults and written back. The sample types live in their own namespace, so
 * their hooks must be found by argument-dependent lookup.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/read.h"

namespace sample_write {

enum class Mode : std::uint8_t { Fast, Best };
// The tags must follow the enumerators' order, because tag_of uses the value as an index.
constexpr auto json_tags(std::type_identity<Mode>) { return tavrin::json::tags("fast", "best"); }

struct Settings {
  float level = 0;
  std::optional<std::string> name;
  std::uint32_t rate = 0;
  Mode mode = Mode::Fast;
  std::array<float, 2> pair{};
};
constexpr auto json_record(std::type_identity<Settings>) {
  using tavrin::json::field;
  return tavrin::json::record<Settings>(
      "Settings", field("level", &Settings::level), field("name", &Settings::name, tavrin::json::none),
      field("rate", &Settings::rate, 48000), field("mode", &Settings::mode), field("pair", &Settings::pair));
}

}  // namespace sample_write

namespace tavrin::json {
namespace {

TEST(WriteF32, ShortestDigits) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {2.0f, "2.0"},
      {-6.0f, "-6.0"},
      {1.0e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(write_f32(value).dump(), text) << value;
  // Every written f32 reads back as itself.
  for (float f : {0.1f, 1.0f / 3.0f, 16777217.0f, 1.17549435e-38f, 1.4e-45f, 123456.79f}) {
    // 16777217.0f is already rounded to 16777216 in the literal, and 1.4e-45f is the smallest
    // subnormal; both must survive dump and parse exactly.
    EXPECT_EQ(*read<float>(Value::parse(write_f32(f).dump())), f) << f;
  }
}

TEST(Write, RecordWithEveryField) {
  auto r = read<sample_write::Settings>(Value::parse(R"({"level": 0.1, "mode": {"best": null}, "pair": [1, 2.5]})"));
  ASSERT_TRUE(r) << r.error();
  // The absent name comes back as null and the absent rate as 48000, while the {"best": null} form
  // of the tag is written as a plain string.
  EXPECT_EQ(write(*r).dump(), R"({"level":0.1,"mode":"best","name":null,"pair":[1.0,2.5],"rate":48000})");
}

}  // namespace
}  // namespace tavrin::json
