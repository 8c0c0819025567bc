// Once the decoder's buffer has grown to the largest message, a media message allocates nothing
// on its way into the graph (decode, then the push into the session's registry), whatever its
// length and wherever its sample boundaries fall; the graph side reads at 48 kHz without
// allocating or waiting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/stream_recv/channel_receiver.h"
#include "audio/tts_stream/pcm16_decoder.h"
#include "audio/tts_stream/session.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::tts_stream {
namespace {

// A 1 kHz tone at 24 kHz, 16-bit little-endian.
std::vector<std::uint8_t> pcm_tone(std::size_t samples) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(
        std::lround(16384 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / TTS_RATE)));
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(TtsPushAllocations, NoneFromMediaMessageToGraphOnceWarm) {
  // The session is never demanded here: its registry alone is used, as the media loop uses it.
  auto session = std::make_shared<TtsSession>(TtsKey{"ev1", "en"}, std::make_shared<const Runtime>());
  auto reader = stream_recv::ChannelReceiver::new_with_channels(session->registry().register_consumer(48000, false), 1);
  const auto speech = pcm_tone(TTS_RATE * 4);
  Pcm16Decoder decoder;
  std::vector<float> block(1024);

  // Warm: the largest message grows the decoder's buffer; the reader's first blocks grow its own.
  const std::span<const std::uint8_t> all(speech);
  auto push = [&](std::span<const std::uint8_t> message) {
    const auto samples = decoder.decode(message);
    if (!samples.empty()) session->registry().push_channel(CHANNEL_KEY, samples);
  };
  std::size_t at = 0;
  {
    testing::CountingScope counted;
    push(all.subspan(at, 4801));
    EXPECT_GT(counted.allocations(), 0u);  // the decoder's first buffer: the counter is live
  }
  at += 4801;
  for (int i = 0; i < 20; ++i) reader.mix_block(block);

  // Messages of 20 ms, of odd lengths that split samples, and short ones; a block after each.
  const std::size_t lengths[] = {960, 961, 959, 481, 2, 1, 3, 960, 1919, 4800};
  std::uint64_t push_allocations = 0, read_allocations = 0, read_locks = 0;
  float peak = 0;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t n : lengths) {
      {
        testing::CountingScope counted;
        push(all.subspan(at, n));
        push_allocations += counted.allocations();
      }
      at += n;
      testing::CountingScope counted;
      reader.mix_block(block);
      read_allocations += counted.allocations();
      read_locks += counted.locks();
      for (float v : block) peak = std::max(peak, std::fabs(v));
    }
  }
  EXPECT_EQ(push_allocations, 0u);
  EXPECT_EQ(read_allocations, 0u);
  EXPECT_EQ(read_locks, 0u);
  EXPECT_GT(peak, 0.3f);  // the speech did reach the graph
}

}  // namespace
}  // namespace tavrin::audio::tts_stream
