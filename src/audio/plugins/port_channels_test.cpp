/*
 * Checks copying between interleaved blocks and per-channel port buffers in both directions.
 * Sample values encode their frame and channel, so a misplaced sample shows up as a wrong number.
 * The input direction runs as a table of block and port widths, and the output direction uses two
 * hand-written examples.
 */
#include "audio/plugins/port_channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::audio::plugins::port_channels {
namespace {

// Two frames of `width` channels: frame f, channel c holds 10 f + c + 1.
std::vector<float> block_of(std::size_t width) {
  std::vector<float> block(2 * width);
  for (std::size_t f = 0; f < 2; ++f)
    for (std::size_t c = 0; c < width; ++c) block[f * width + c] = static_cast<float>(10 * f + c + 1);
  return block;
}

struct Case {
  const char* name;
  std::size_t width;                     // block channels
  std::size_t port;                      // port channels
  std::vector<std::vector<float>> into;  // what each input buffer holds after to_input
};

class ToInput : public ::testing::TestWithParam<Case> {};

TEST_P(ToInput, FillsThePortAsThePluginHearsTheBlock) {
  const Case& c = GetParam();
  const auto block = block_of(c.width);
  // Prefilled with -1, which block_of never produces, so a buffer that to_input leaves alone can
  // be told from one it wrote.
  std::vector<std::vector<float>> buffers(c.port, std::vector<float>(2, -1.0f));
  std::vector<float*> port;
  for (auto& b : buffers) port.push_back(b.data());
  to_input(block, c.width, 2, port);
  EXPECT_EQ(buffers, c.into);
}

// At width 2 the frames are 1, 2 and 11, 12, so a mono port gets 1.5 and 11.5; at width 4 the
// first mean is (1 + 2 + 3 + 4) / 4 = 2.5.
INSTANTIATE_TEST_SUITE_P(
    Ports, ToInput,
    ::testing::Values(Case{"mono_port_hears_the_mean", 2, 1, {{1.5f, 11.5f}}},
                      Case{"mono_port_of_four_channels", 4, 1, {{2.5f, 12.5f}}},
                      Case{"mono_block_into_a_mono_port", 1, 1, {{1.0f, 11.0f}}},
                      Case{"channel_by_channel", 2, 2, {{1.0f, 11.0f}, {2.0f, 12.0f}}},
                      Case{"wider_block_drops_the_rest", 3, 2, {{1.0f, 11.0f}, {2.0f, 12.0f}}},
                      Case{"wider_port_keeps_its_extra_buffer", 1, 2, {{1.0f, 11.0f}, {-1.0f, -1.0f}}}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(FromOutput, ThePortsLastChannelFillsAWiderBlock) {
  std::vector<float> left{1.0f, 2.0f}, right{3.0f, 4.0f};
  std::vector<float*> port{left.data(), right.data()};
  std::vector<float> block(2 * 3, 0.0f);
  // Block channel 2 has no buffer of its own and repeats buffer 1, so frame 0 becomes 1, 3, 3.
  from_output(port, block, 3, 2);
  EXPECT_EQ(block, (std::vector<float>{1.0f, 3.0f, 3.0f, 2.0f, 4.0f, 4.0f}));

  std::vector<float*> mono{left.data()};
  std::vector<float> stereo(2 * 2, 0.0f);
  from_output(mono, stereo, 2, 2);
  EXPECT_EQ(stereo, (std::vector<float>{1.0f, 1.0f, 2.0f, 2.0f}));
}

}  // namespace
}  // namespace tavrin::audio::plugins::port_channels
