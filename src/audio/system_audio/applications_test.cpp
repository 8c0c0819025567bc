// The application list made from a server's streams: which streams count, one entry per
// application, the order.

#include <gtest/gtest.h>

#include "audio/system_audio/applications.h"

#include <nlohmann/json.hpp>

namespace tavrin::audio::system_audio::linux_os {
namespace {

pw_enum::AppStreamNode stream(std::optional<std::string> binary, std::optional<std::string> app_name,
                              std::optional<std::string> node_name = std::nullopt) {
  return {0, std::nullopt, std::move(binary), std::move(app_name), std::move(node_name)};
}

TEST(AudioApplications, NamesAndBundleIdsWithTheirFallBacks) {
  const auto apps = applications_of({
      stream("firefox", "Firefox", "Firefox.out"),
      stream(std::nullopt, std::nullopt, "node-only"),  // no application name: the node name
      stream("", "Empty Binary"),                       // empty binary: the name is the id
      stream("ghost", "", "has-node-name"),             // empty application name: left out
      stream("nameless", std::nullopt, ""),             // no name at all: left out
      stream("nameless2", std::nullopt, std::nullopt),
  });
  EXPECT_EQ(apps, (std::vector<AudioApplication>{{"Empty Binary", "Empty Binary", std::nullopt},
                                                 {"firefox", "Firefox", std::nullopt},
                                                 {"node-only", "node-only", std::nullopt}}));
}

TEST(AudioApplications, OneEntryPerBundleIdWithItsFirstStreamsName) {
  const auto apps = applications_of({
      stream("pacat", "paplay"),
      stream("pacat", "second pacat stream"),
      stream(std::nullopt, "Same Name"),
      stream(std::nullopt, "Same Name"),
      stream("PACAT", "upper"),  // ids compare exactly
  });
  EXPECT_EQ(apps, (std::vector<AudioApplication>{{"pacat", "paplay", std::nullopt},
                                                 {"Same Name", "Same Name", std::nullopt},
                                                 {"PACAT", "upper", std::nullopt}}));
}

TEST(AudioApplications, SortedByLowerCaseNameKeepingTheOrderOfEqualOnes) {
  const auto apps = applications_of({
      stream("b", "Banjo"),
      stream("z2", "zither"),
      stream("a", "accordion"),
      stream("z1", "Zither"),
      stream("e", "Épinette"),  // lower-cased beyond ASCII: "é" sorts after "z"
      stream("i", "\u0130stanbul"),  // "i" and a combining dot
  });
  std::vector<std::string> ids;
  for (const auto& app : apps) ids.push_back(app.bundle_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "i", "z2", "z1", "e"}));
}

TEST(AudioApplications, NoStreamsNoApplications) { EXPECT_TRUE(applications_of({}).empty()); }

TEST(AudioApplications, JsonLeavesAnAbsentIconOut) {
  EXPECT_EQ(to_json({"pacat", "paplay", std::nullopt}).dump(), R"({"bundleId":"pacat","name":"paplay"})");
  EXPECT_EQ(to_json({"x", "X", "aWNvbg=="}).dump(), R"({"bundleId":"x","name":"X","icon":"aWNvbg=="})");
}

}  // namespace
}  // namespace tavrin::audio::system_audio::linux_os
