#include "audio/plugins/host_api.h"

#include "logs/capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tavrin::audio::plugins::host_api {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, WritesTheVectorsOfRfc4648AndReadsThemBack) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
    EXPECT_EQ(base64_decode(coded), bytes_of(plain)) << coded;
  }
}

TEST(Base64, ReadsOnlyTheCanonicalForm) {
  for (const std::string_view bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm9v-A==", "Zm_v", "Zm9 v", "Zm9v\n",
                                     "Zg==Zg==", "=Zg=", "Z===", "Zm9vYmFy=", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(StateText, RoundTripsAlsoWhenThePluginIdHoldsTheSeparator) {
  const auto bytes = bytes_of(std::string("\0\x01state", 7));
  for (const std::string_view id : {"com.example.gain", "a|b|c", ""}) {
    const std::string text = encode_state(id, bytes);
    EXPECT_EQ(decode_state("n1", id, text), bytes) << text;
  }
  EXPECT_EQ(encode_state("gain", bytes_of("foo")), "gain|Zm9v");
  EXPECT_EQ(decode_state("n1", "gain", "gain|"), std::vector<std::uint8_t>{});
}

TEST(StateText, AnotherPluginsOrADamagedTextIsDiscardedWithItsRecord) {
  struct Case {
    std::string_view text;
    std::string_view level;
    std::string_view message;
  };
  const Case cases[] = {
      {"other|Zm9v", "WARN", "discarding state saved by another plugin"},
      {"Zm9v", "WARN", "discarding state saved by another plugin"},
      {"gain|x|Zm9v", "WARN", "discarding state saved by another plugin"},
      {"gain|Zm9", "ERROR", "plugin state is not valid base64"},
      {"gain|Zm-v", "ERROR", "plugin state is not valid base64"},
      {"gain|Zm_v", "ERROR", "plugin state is not valid base64"},
  };
  for (const Case& c : cases) {
    logs::Capture capture;
    EXPECT_EQ(decode_state("n1", "gain", c.text), std::nullopt) << c.text;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "audio::plugins::host_api");
    EXPECT_TRUE(lines[0].message.starts_with(c.message)) << lines[0].message;
    EXPECT_NE(lines[0].message.find("node_id=\"n1\""), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("owner=\"gain\""), std::string::npos) << lines[0].message;
  }
}

TEST(Graveyard, ReclaimsOnlyInstancesWhoseNodeIsGone) {
  Graveyard<int> graveyard;
  const AliveFlag flags[] = {make_alive_flag(), make_alive_flag(), make_alive_flag()};
  for (int i = 0; i < 3; ++i) graveyard.add(i, flags[i]);
  flags[0]->store(false);
  flags[2]->store(false);
  std::vector<int> dead = graveyard.reclaim();
  std::ranges::sort(dead);
  EXPECT_EQ(dead, (std::vector<int>{0, 2}));
  EXPECT_EQ(graveyard.size(), 1u);
  // The reclaimed entries let go of their flags.
  EXPECT_EQ(flags[0].use_count(), 1);
  EXPECT_EQ(flags[1].use_count(), 2);
  flags[1]->store(false);
  EXPECT_EQ(graveyard.reclaim(), std::vector<int>{1});
  EXPECT_TRUE(graveyard.reclaim().empty());
}

TEST(TakeDead, RemovesTheSlotsWhoseFlagIsFalse) {
  struct Slot {
    int instance;
    AliveFlag alive;
  };
  std::map<std::string, Slot, std::less<>> slots;
  slots.emplace("a", Slot{1, make_alive_flag()});
  slots.emplace("b", Slot{2, make_alive_flag()});
  slots.emplace("c", Slot{3, make_alive_flag()});
  slots.at("a").alive->store(false);
  slots.at("c").alive->store(false);
  const auto taken = take_dead(slots);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, "a");
  EXPECT_EQ(taken[0].second.instance, 1);
  EXPECT_EQ(taken[1].first, "c");
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_TRUE(slots.contains("b"));
}

TEST(PluginRecords, JsonKeysInTheirOrder) {
  EXPECT_EQ(to_json(PluginStatus{}).dump(), R"({"path":null,"hasEditor":false})");
  EXPECT_EQ(to_json(PluginStatus{"/p/a.clap", true}).dump(), R"({"path":"/p/a.clap","hasEditor":true})");
  EXPECT_EQ(to_json(std::vector<PluginParamInfo>{}).dump(), "[]");
  EXPECT_EQ(to_json(PluginParamInfo{7, "Gain", 0.0, 4.0, 1.0, 0.5, true, false}).dump(),
            R"({"id":7,"name":"Gain","min":0.0,"max":4.0,"default":1.0,"value":0.5,"stepped":true,"readOnly":false})");
}

}  // namespace
}  // namespace tavrin::audio::plugins::host_api
