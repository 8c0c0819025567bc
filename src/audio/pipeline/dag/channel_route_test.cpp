#include "audio/pipeline/dag/channel_route.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavrin::audio::pipeline::dag {
namespace {

using Kind = ChannelRoute::Kind;

TEST(ChannelRoute, TargetRouteOfHandles) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::optional<std::string_view> handle;
    std::optional<ChannelRoute> route;
  };
  const Case cases[] = {
      {"ch2", ChannelRoute{1, Kind::Mono}},
      {"st1", ChannelRoute{0, Kind::Stereo}},
      {"ch+3", ChannelRoute{2, Kind::Mono}},
      {"st007", ChannelRoute{6, Kind::Stereo}},
      {"ch0", ChannelRoute{max, Kind::Mono}},  // wraps: routes beyond every channel
      {"ch18446744073709551615", ChannelRoute{max - 1, Kind::Mono}},
      {"ch18446744073709551616", std::nullopt},  // overflow
      {"ch-3", std::nullopt},
      {"ch", std::nullopt},
      {"st+", std::nullopt},
      {"ch++1", std::nullopt},
      {"ch1 ", std::nullopt},
      {"Ch1", std::nullopt},
      {"c", std::nullopt},
      {"", std::nullopt},
      {"sidechain", std::nullopt},
      {"peer:abc", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_route(c.handle), c.route) << (c.handle ? *c.handle : "<none>");
  }
}

// A compiled node as edge_channels sees it.
struct FakeNode {
  bool wire_sink = false;
  std::map<std::string, std::size_t, std::less<>> ports;  // handle -> samples
  std::size_t block = 0;
};
bool is_wire_sink(const FakeNode& n) { return n.wire_sink; }
std::optional<std::size_t> port_samples(const FakeNode& n, std::string_view handle) {
  auto it = n.ports.find(handle);
  return it == n.ports.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}
std::size_t block_samples(const FakeNode& n) { return n.block; }

TEST(ChannelRoute, EdgeChannels) {
  const std::vector<FakeNode> nodes{
      {false, {{"st1", 2048}, {"ch3", 1024}}, 6 * 1024},  // a 6-channel effect with two ports
      {true, {{"ch1", 1024}}, 0},                          // a wire sink
  };
  const std::vector<std::size_t> table{5, 4};  // unlike the block, to tell them apart
  struct Case {
    std::size_t source;
    std::optional<std::string_view> handle;
    std::size_t channels;
  };
  const Case cases[] = {
      {0, "st1", 2},           // its port
      {0, "ch3", 1},
      {0, "st2", 6},           // no such port: the node's block
      {0, std::nullopt, 5},    // the table
      {0, "peer:p1", 5},       // not a channel handle: the table
      {1, "ch1", 0},           // a wire sink carries nothing
      {1, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_channels<FakeNode>(nodes, table, c.source, c.handle), c.channels)
        << c.source << " " << (c.handle ? *c.handle : "<none>");
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
