/*
 * Pins the texts that decode_arg and decode_arg_with produce by comparing whole strings, so a
 * change of wording in the lookup, the wrapper or the type error fails here.
 */
#include "json/command_args.h"

#include <gtest/gtest.h>

namespace tavrin::json {
namespace {

TEST(CommandArgs, LookupTexts) {
  const Value args = Value::parse(R"({"nodeId": "n1", "frame": null, "scalar": 0.5})");
  EXPECT_EQ(*decode_arg<std::string>("seek_audio_file", CommandArgs::of(args), "nodeId"), "n1");
  // The null is found by the lookup, so this failure comes from the integer reader.
  EXPECT_EQ(decode_arg<std::int64_t>("seek_audio_file", CommandArgs::of(args), "frame").error(),
            "invalid args `frame` for command `seek_audio_file`: invalid type: null, expected i64");
  // Here the key is absent and the reader never runs. Command and key appear twice because the
  // wrapper and find_arg each name them.
  EXPECT_EQ(decode_arg<bool>("set_audio_file_loop", CommandArgs::of(args), "enabled").error(),
            "invalid args `enabled` for command `set_audio_file_loop`: command set_audio_file_loop missing "
            "required key enabled");
  EXPECT_EQ(decode_arg<float>("set_input_volume", CommandArgs::bytes(), "scalar").error(),
            "invalid args `scalar` for command `set_input_volume`: command set_input_volume expected a value for "
            "key scalar but the IPC call used a bytes payload");
  // A JSON payload that is no object holds no keys.
  const Value list = Value::parse("[1]");
  EXPECT_EQ(decode_arg<float>("play_cue", CommandArgs::of(list), "gain").error(),
            "invalid args `gain` for command `play_cue`: command play_cue missing required key gain");
}

TEST(CommandArgs, CustomReader) {
  const Value args = Value::parse(R"({"n": 3})");
  auto positive = [](const Value& v) -> Result<int> {
    auto r = read<int>(v);
    // A failed read passes through unchanged; testing r first matters because dereferencing it
    // without a value is undefined.
    if (r && *r <= 0) return std::unexpected(std::string("not positive"));
    return r;
  };
  EXPECT_EQ(*decode_arg_with("c", CommandArgs::of(args), "n", positive), 3);
  const Value zero = Value::parse(R"({"n": 0})");
  EXPECT_EQ(decode_arg_with("c", CommandArgs::of(zero), "n", positive).error(),
            "invalid args `n` for command `c`: not positive");
}

}  // namespace
}  // namespace tavrin::json
