#include "audio/stream_recv/channel_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "audio/stream_recv/demand_signal.h"
#include "audio/stream_recv/fanout_registry.h"
#include "audio/stream_recv/receiver_adaptation.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::stream_recv {
namespace {

constexpr std::size_t N = TAP_BLOCK_SAMPLES;

// A network registry, one consumer at 48 kHz and pushes of constant values per channel.
struct Source {
  explicit Source(bool adaptive = false, std::shared_ptr<FanoutRegistry> r = FanoutRegistry::network())
      : registry(std::move(r)), handle(registry->register_consumer(48000, adaptive)), taps(handle.tap_map) {}

  void attach(const std::string& key) { feeds[key] = registry->attach_channel(key, 0); }
  void push(const std::string& key, std::size_t n, float value) { push(key, std::vector<float>(n, value)); }
  void push(const std::string& key, const std::vector<float>& samples) {
    auto& feed = feeds.at(key);
    broadcast_push(*feed, static_cast<std::uint16_t>(feed->state.next_seq), 1, samples);
  }
  std::size_t queued(const std::string& key) {
    std::lock_guard lock(taps->lock);
    return taps->taps.at(key).queued();
  }
  ChannelReceiver receiver(std::size_t channels = 0) {
    return ChannelReceiver::new_with_channels(std::move(handle), channels);
  }

  std::shared_ptr<FanoutRegistry> registry;
  ConsumerHandle handle;
  std::shared_ptr<TapMap> taps;
  std::map<std::string, std::shared_ptr<ChannelFeed>> feeds;
};

bool silent(std::span<const float> x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
}
// Past the resampler's own start, a constant input plays as that constant.
void expect_level(std::span<const float> x, float level, std::size_t from = 0) {
  for (std::size_t i = from; i < x.size(); ++i) ASSERT_NEAR(x[i], level, 1e-4f) << i;
}

TEST(ChannelReceiver, WaitsForTheStartDepthThenPlaysEveryChannel) {
  Source s;
  for (const char* key : {"p:0", "p:1", "q:0"}) s.attach(key);
  s.push("p:0", 2000, 0.25f);
  s.push("p:1", 2000, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N, 9.0f);
  receiver.mix_block(block);
  EXPECT_TRUE(silent(block));  // p waits for 2880 samples; q has nothing
  EXPECT_EQ(s.queued("p:0"), 2000u);
  EXPECT_EQ(s.registry->queued_depth(), 2000u);  // the deepest group, not the target

  s.push("p:0", 8000, 0.25f);
  s.push("p:1", 8000, 0.5f);
  for (int i = 0; i < 3; ++i) receiver.mix_block(block);
  expect_level(block, 0.75f);

  std::vector<float> peer(N, 9.0f);
  receiver.prefix_mix("p:", peer);
  expect_level(peer, 0.75f);
  receiver.prefix_mix("q:", peer);
  EXPECT_TRUE(silent(peer));
  receiver.channel("p:9", peer);
  EXPECT_TRUE(silent(peer));

  // A 2048-frame block holds each resampled sample for two frames; 512 takes the first half.
  std::vector<float> wide(2 * N, 9.0f);
  receiver.mix_block(wide);
  expect_level(wide, 0.75f);
  std::vector<float> spread(2 * N, 9.0f);
  receiver.channel("p:1", spread);
  expect_level(spread, 0.5f);
  std::vector<float> narrow(N / 2, 9.0f);
  receiver.mix_block(narrow);
  expect_level(narrow, 0.75f);
}

TEST(ChannelReceiver, RunsDryWithOneFadedRepeatThenWaitsAndFadesIn) {
  Source s;
  s.attach("p:0");
  s.push("p:0", 4000, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N);
  receiver.mix_block(block);
  receiver.mix_block(block);  // about 1900 left, then under the need
  receiver.mix_block(block);
  ASSERT_LT(s.queued("p:0"), 1024u);
  receiver.mix_block(block);  // the previous chunk once more, falling to exactly 0
  EXPECT_NEAR(block[0], 0.5f * (1.0f - 1.0f / N), 1e-4f);
  EXPECT_NEAR(block[N / 2], 0.25f, 1e-3f);
  EXPECT_EQ(block[N - 1], 0.0f);
  receiver.mix_block(block);
  EXPECT_TRUE(silent(block));

  s.push("p:0", 1500, 0.5f);  // with what was left, below the start depth again
  receiver.mix_block(block);
  EXPECT_TRUE(silent(block));
  s.push("p:0", 1000, 0.5f);
  receiver.mix_block(block);  // first chunk faded in
  EXPECT_LT(std::abs(block[0]), 0.01f);
  EXPECT_NEAR(block[N - 1], 0.5f, 1e-3f);
}

// A playing channel short of its next block is told as short, for a recording that may wait for
// its late audio; one still filling its start depth, one that holds enough and one that has
// faded out are not.
TEST(ChannelReceiver, APlayingChannelShortOfItsNextBlockIsToldAsShort) {
  Source s;
  s.attach("p:0");
  auto receiver = s.receiver();
  std::vector<float> block(N);
  s.push("p:0", 2000, 0.5f);
  receiver.mix_block(block);
  EXPECT_FALSE(receiver.short_of_audio());  // filling its start depth
  s.push("p:0", 2000, 0.5f);
  receiver.mix_block(block);
  receiver.mix_block(block);
  EXPECT_FALSE(receiver.short_of_audio());  // about 1900 left
  receiver.mix_block(block);
  ASSERT_LT(s.queued("p:0"), 1024u);
  EXPECT_TRUE(receiver.short_of_audio());
  s.push("p:0", 1024, 0.5f);
  EXPECT_FALSE(receiver.short_of_audio());  // the late audio came
  receiver.mix_block(block);
  expect_level(block, 0.5f);
  EXPECT_TRUE(receiver.short_of_audio());
  receiver.mix_block(block);  // it runs dry: a faded repeat
  EXPECT_FALSE(receiver.short_of_audio());
}

TEST(ChannelReceiver, ChannelThatStopsSendingPlaysItsBufferThenStops) {
  Source s;
  s.attach("p:0");
  s.push("p:0", 20000, 0.5f);  // below the latency limit, about 19 blocks
  auto receiver = s.receiver();
  std::vector<float> block(N);
  for (int i = 0; i < 8; ++i) {
    receiver.mix_block(block);
    EXPECT_FALSE(silent(block)) << i;  // the block that saw the data, then 7 idle ones
  }
  receiver.mix_block(block);
  EXPECT_TRUE(silent(block));
}

// LAN channel keys have no ":": one sender's channels form one group.
TEST(ChannelReceiver, AChannelTricklingFarBelowRealTimeDoesNotHoldItsGroup) {
  Source s;
  s.attach("0");
  s.attach("1");
  s.push("0", 3 * N, 0.25f);
  s.push("1", 960, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N);
  std::size_t silent_late = 0;
  for (int i = 0; i < 200; ++i) {
    s.push("0", N, 0.25f);
    if (i % 5 == 0) s.push("1", 960, 0.5f);  // one 20 ms packet every 100 ms
    receiver.mix_block(block);
    if (i >= 20) silent_late += silent(block);
  }
  EXPECT_EQ(silent_late, 0u);
  expect_level(block, 0.25f);
}

TEST(ChannelReceiver, AStalledChannelRejoinsInStepWithItsGroup) {
  Source s;
  s.attach("0");
  s.attach("1");
  // The same ramp on both channels; channel 1's samples of blocks 10 to 29 come late, at once,
  // as a receiver's fill for lost packets would.
  auto ramp = [](std::size_t block_index) {
    std::vector<float> x(N);
    for (std::size_t k = 0; k < N; ++k) x[k] = static_cast<float>((block_index * N + k) % 997) / 997.0f;
    return x;
  };
  auto push = [&](const std::string& key, std::size_t block_index) {
    auto& feed = s.feeds.at(key);
    broadcast_push(*feed, static_cast<std::uint16_t>(feed->state.next_seq), 1, ramp(block_index));
  };
  for (std::size_t b = 0; b < 3; ++b) {
    push("0", b);
    push("1", b);
  }
  auto receiver = s.receiver();
  std::vector<float> block(N);
  std::vector<float> zero(N);
  std::vector<float> one(N);
  std::size_t silent_blocks = 0;
  for (std::size_t b = 3; b < 80; ++b) {
    push("0", b);
    if (b < 10 || b >= 30) push("1", b);
    if (b == 30)
      for (std::size_t late = 10; late < 30; ++late) push("1", late);
    receiver.mix_block(block);
    silent_blocks += silent(block);
    receiver.channel("0", zero);
    receiver.channel("1", one);
  }
  EXPECT_LE(silent_blocks, 2 * TAP_LAG_BLOCKS);  // channel 0 went on while 1 was stalled
  EXPECT_FALSE(silent(one));
  for (std::size_t k = 0; k < N; ++k) ASSERT_NEAR(one[k], zero[k], 1e-4f) << k;
}

TEST(ChannelReceiver, TextToSpeechDropsLatencyAboveTheHardCap) {
  Source s(true, FanoutRegistry::tts(std::make_shared<DemandSignal>(), std::make_shared<PlaybackMetrics>()));
  s.attach("0");
  s.push("0", 3000, 0.5f);
  auto receiver = s.receiver(1);
  std::vector<float> block(N);
  receiver.mix_block(block);
  // 3000 - 720 skipped, then one chunk's need (about 512 at 24 kHz -> 48 kHz) would not fit:
  // the group runs dry with a fade of the (silent) previous chunk.
  EXPECT_LT(s.queued("0"), 721u);
  EXPECT_GE(s.queued("0"), 720u - 600u);
}

// A WebRTC peer whose link delivered a backlog and is healthy again: at the end of a window
// without underruns, the depth the group never went below is dropped down to the target, and
// what was cut is counted as unheard.
TEST(ChannelReceiver, AWebRtcPeerGivesBackTheDepthItDidNotNeed) {
  for (const bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive);
    Source s(adaptive, FanoutRegistry::webrtc());
    s.attach("p:0");
    s.push("p:0", 5500, 0.5f);  // a backlog under twice the target
    auto receiver = s.receiver();
    std::vector<float> block(N);
    receiver.mix_block(block);
    std::size_t least = 5500;
    for (std::uint32_t i = 2; i < WEBRTC_POLICY.give_back_blocks; ++i) {
      s.push("p:0", N, 0.5f);  // healthy: as much comes as goes
      least = std::min(least, s.queued("p:0"));
      receiver.mix_block(block);
    }
    EXPECT_GT(s.queued("p:0"), 5500u - 2 * N);  // the window has not ended yet
    EXPECT_EQ(s.feeds.at("p:0")->unheard->load(), 0u);
    s.push("p:0", N, 0.5f);
    const std::size_t held = s.queued("p:0");
    least = std::min(least, held);
    receiver.mix_block(block);
    EXPECT_EQ(s.feeds.at("p:0")->unheard->load(), least - 2880u);
    EXPECT_LE(s.queued("p:0"), held - (least - 2880u) - N + 8);
    EXPECT_LE(s.queued("p:0"), 2880u);
    expect_level(block, 0.5f);  // crossfaded across the cut: no dip
  }
}

// A steady tone through a cut of latency, given back after a healthy window or dropped as stale:
// the audio before the cut fades out while the audio after it fades in, so the tone keeps its
// level through the cut and never moves faster than its own slope.
TEST(ChannelReceiver, AWebRtcPeersCutCrossfadesAContinuousTone) {
  struct Case {
    const char* name;
    std::size_t backlog;  // queued before the first block
    std::size_t burst;    // pushed at once before block 20 (a stalled link's backlog)
  };
  const Case cases[] = {{"given back", 5500, 0}, {"stale", 2880, 20000}};
  constexpr float AMPLITUDE = 0.5f;
  for (const Case& c : cases) {
    for (const double hz : {220.0, 1000.0, 3100.0}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(hz));
      std::size_t at = 0;
      auto tone = [&](std::size_t n) {
        std::vector<float> x(n);
        for (float& v : x)
          v = AMPLITUDE * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(at++) / 48000.0));
        return x;
      };
      Source s(false, FanoutRegistry::webrtc());
      s.attach("p:0");
      s.push("p:0", tone(c.backlog));
      auto receiver = s.receiver();
      std::vector<float> heard;
      std::vector<float> block(N);
      for (std::uint32_t i = 0; i < WEBRTC_POLICY.give_back_blocks + 10; ++i) {
        if (i == 20 && c.burst > 0) s.push("p:0", tone(c.burst));
        receiver.mix_block(block);
        heard.insert(heard.end(), block.begin(), block.end());
        s.push("p:0", tone(N));
      }
      ASSERT_GT(s.feeds.at("p:0")->unheard->load(), 1000u);  // a cut was made
      // Past the first block (the resampler's own start): no step beyond the tone's slope, and
      // every period reaches close to the tone's peak.
      const double slope = double{AMPLITUDE} * 2.0 * M_PI * hz / 48000.0;
      const auto period = static_cast<std::size_t>(std::ceil(48000.0 / hz));
      float steepest = 0.0f;
      float faintest = AMPLITUDE;
      for (std::size_t i = N; i + period < heard.size(); ++i) {
        steepest = std::max(steepest, std::abs(heard[i + 1] - heard[i]));
        if (i % 8 == 0) {
          const auto window = std::span(heard).subspan(i, period);
          const float peak = std::abs(*std::max_element(window.begin(), window.end(),
                                                        [](float a, float b) { return std::abs(a) < std::abs(b); }));
          faintest = std::min(faintest, peak);
        }
      }
      EXPECT_LE(steepest, slope * 1.1 + 0.005);
      EXPECT_GE(faintest, 0.9f * AMPLITUDE);
    }
  }
}

// A peer that sent stereo, then restarted in mono: a receiver that starts meanwhile plays the mono
// channel as soon as it holds the start depth. The channel the peer no longer sends holds neither
// that start nor the latency a later cut would take back.
TEST(ChannelReceiver, AChannelThePeerNoLongerSendsDoesNotHoldTheStart) {
  auto registry = FanoutRegistry::webrtc();
  const auto left = registry->attach_channel("p:0", 0);
  const auto right = registry->attach_channel("p:1", 0);
  const std::vector<float> packet(960, 0.5f);
  for (std::uint16_t seq = 0; seq < 100; ++seq) {
    broadcast_push(*left, seq, 1, packet);
    broadcast_push(*right, seq, 1, packet);
  }
  // The mono round numbers channel 0 from 0 again; channel 1 is never sent again. The receiver
  // starts once the sender has played mono for longer than a receiver takes to judge a channel
  // stopped.
  const auto stereo_ended = std::chrono::steady_clock::now();
  const auto judged = std::chrono::microseconds(std::uint64_t{TAP_IDLE_BLOCKS} * N * 1000000 / 48000);
  std::uint16_t seq = 0;
  while (seq < 20 || std::chrono::steady_clock::now() - stereo_ended <= judged) {
    broadcast_push(*left, seq, 1, packet);
    seq = static_cast<std::uint16_t>((seq + 1) % 1000);
    std::this_thread::yield();
  }
  ConsumerHandle handle = registry->register_consumer(48000, false);
  const auto taps = handle.tap_map;
  auto receiver = ChannelReceiver::new_with_channels(std::move(handle), 0);
  std::vector<float> block(N);
  std::optional<std::uint32_t> first_heard;
  std::optional<std::uint32_t> first_full;  // the first block with the start depth queued
  for (std::uint32_t i = 0; i < WEBRTC_POLICY.give_back_blocks + 20; ++i) {
    // 20 ms packets against 21.3 ms blocks: one block in 15 takes two.
    broadcast_push(*left, seq++, 1, packet);
    if (i % 15 == 0) broadcast_push(*left, seq++, 1, packet);
    {
      std::lock_guard lock(taps->lock);
      if (!first_full && taps->taps.at("p:0").queued() >= WEBRTC_POLICY.initial_target) first_full = i;
    }
    receiver.mix_block(block);
    if (!first_heard && !silent(block)) first_heard = i;
  }
  ASSERT_TRUE(first_full && first_heard);
  EXPECT_EQ(*first_heard, *first_full);
  EXPECT_EQ(left->unheard->load(), 0u);  // nothing had to be cut
}

// A link that stalls now and then: the depth it dips to between its bursts is the cushion it
// needs, and nothing is given back while it dips to the target; an underrun starts the window
// again.
TEST(ChannelReceiver, AWebRtcPeerKeepsTheCushionItsStallsUse) {
  Source s(false, FanoutRegistry::webrtc());
  s.attach("p:0");
  s.push("p:0", 8000, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N);
  std::size_t silent_blocks = 0;
  for (std::uint32_t i = 0; i < 3 * WEBRTC_POLICY.give_back_blocks; ++i) {
    // Five blocks' worth at once, then nothing for four blocks: the depth swings by four blocks.
    if (i % 5 == 0) s.push("p:0", 5 * N, 0.5f);
    receiver.mix_block(block);
    if (silent(block)) ++silent_blocks;
  }
  // Given back once: what the start held past the target and the swing (the first window's least
  // depth, 8000 + 5 x 1024 - 4 x 1024, less the target); never an underrun after it.
  EXPECT_EQ(s.feeds.at("p:0")->unheard->load(), 8000u + N - 2880u);
  EXPECT_EQ(silent_blocks, 0u);
}

// Audio that waited past the stale depth (400 ms) is dropped down to the target at once.
TEST(ChannelReceiver, AWebRtcPeerDropsStaleAudioAtOnce) {
  for (const bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive);
    Source s(adaptive, FanoutRegistry::webrtc());
    s.attach("p:0");
    s.push("p:0", 30000, 0.5f);
    auto receiver = s.receiver();
    std::vector<float> block(N);
    receiver.mix_block(block);
    EXPECT_EQ(s.feeds.at("p:0")->unheard->load(), 30000u - 2880u);
    EXPECT_LE(s.queued("p:0"), 2880u - N + 8);
  }
  EXPECT_EQ(WEBRTC_POLICY.stale_depth, 19200u);
}

// A target that underruns raised comes back down within a few seconds of a healthy link, and the
// depth with it.
TEST(ChannelReceiver, AWebRtcTargetRaisedByUnderrunsComesBackOnceTheLinkIsHealthy) {
  Source s(true, FanoutRegistry::webrtc());
  s.attach("p:0");
  auto receiver = s.receiver();
  std::vector<float> block(N);
  for (int stall = 0; stall < 3; ++stall) {
    s.push("p:0", receiver.target() + 2 * N, 0.5f);
    const std::uint32_t blocks = receiver.target() / static_cast<std::uint32_t>(N) + 6;
    for (std::uint32_t i = 0; i < blocks; ++i) receiver.mix_block(block);  // plays, then runs dry
  }
  s.push("p:0", receiver.target() + 2 * N, 0.5f);
  receiver.mix_block(block);
  const std::uint32_t raised = receiver.target();
  ASSERT_GE(raised, 9000u);
  constexpr int FIVE_SECONDS = 5 * 48000 / static_cast<int>(N);
  for (int i = 0; i < FIVE_SECONDS; ++i) {
    s.push("p:0", N, 0.5f);
    receiver.mix_block(block);
  }
  EXPECT_LE(receiver.target(), 2880u) << "raised to " << raised;
  EXPECT_LE(s.queued("p:0"), 2880u + 960u);
  EXPECT_GT(s.feeds.at("p:0")->unheard->load(), 0u);
  EXPECT_EQ(latency_limit(2880, WEBRTC_POLICY), 5760u);
  EXPECT_EQ(lowered_target(19200, 16000, 1100, WEBRTC_POLICY), 9600u);
}

TEST(ChannelReceiver, AdaptationArithmetic) {
  const BufferPolicy& net = NETWORK_POLICY;
  EXPECT_EQ(latency_limit(2880, net), 23360u);
  EXPECT_EQ(latency_limit(30000, net), 60000u);
  EXPECT_EQ(latency_limit(720, TTS_POLICY), 2880u);
  EXPECT_EQ(raised_target(2880, 2, net), 2880u + 2528u);
  EXPECT_EQ(raised_target(18000, 2, net), 19200u);
  EXPECT_EQ(raised_target(2880, 9, net), 2880u + 4800u);
  EXPECT_EQ(lowered_target(4000, 5000, 1100, net), 3760u);
  EXPECT_EQ(lowered_target(2000, 5000, 1100, net), 1920u);
  EXPECT_EQ(lowered_target(4000, 2000, 1100, net), 4000u);
  EXPECT_NEAR(drift_factor(3180, 2880, net), 0.99994, 1e-12);
  EXPECT_NEAR(drift_factor(2580, 2880, net), 1.00006, 1e-12);
  EXPECT_EQ(drift_factor(5880, 2880, net), 0.998);
  EXPECT_EQ(drift_factor(2881, 2880, net), 1.0);
  EXPECT_EQ(smoothed_depth(-1.0, 3000, net), 3000.0);
  EXPECT_NEAR(smoothed_depth(3000, 4000, net), 3007.0, 1e-9);
  EXPECT_EQ(smoothed_depth(3000, 9000, net), 9000.0);
}

TEST(ChannelReceiver, UnderrunsRaiseTheTargetOfAnAdaptiveReceiver) {
  Source s(true);
  s.attach("p:0");
  s.push("p:0", 3000, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N);
  receiver.mix_block(block);  // starts: 3000 >= 2880
  EXPECT_EQ(receiver.target(), 2880u);
  receiver.mix_block(block);  // about 1950 left: plays
  receiver.mix_block(block);  // under the need: an underrun event
  receiver.mix_block(block);  // still waiting after having played: another
  s.push("p:0", 20000, 0.5f);
  receiver.mix_block(block);  // healthy again: raised by 2 x 1024 + 480
  EXPECT_EQ(receiver.target(), 2880u + 2528u);
}

TEST(ChannelReceiver, DeepBufferSlowsPlaybackOfAnAdaptiveReceiver) {
  Source s(true);
  s.attach("p:0");
  s.push("p:0", 8000, 0.5f);
  auto receiver = s.receiver();
  std::vector<float> block(N);
  receiver.mix_block(block);
  EXPECT_LT(receiver.rate_factor(), 1.0f);  // far above the target: slower than nominal
  EXPECT_GE(receiver.rate_factor(), 0.998f);

  Source fixed(false);
  fixed.attach("p:0");
  fixed.push("p:0", 8000, 0.5f);
  auto plain = fixed.receiver();
  plain.mix_block(block);
  EXPECT_EQ(plain.rate_factor(), 1.0f);
}

TEST(ChannelReceiver, ResetSilencesOneBlockAndStartsFromAnEmptyRing) {
  auto registry = FanoutRegistry::tts(std::make_shared<DemandSignal>(), std::make_shared<PlaybackMetrics>());
  Source s(true, registry);
  s.attach("0");
  s.push("0", 2000, 0.5f);
  auto receiver = s.receiver(1);
  std::vector<float> block(N);
  receiver.mix_block(block);
  receiver.mix_block(block);
  ASSERT_FALSE(silent(block));
  registry->reset_channel("0");
  receiver.mix_block(block);
  EXPECT_TRUE(silent(block));
  registry->push_channel("0", std::vector<float>(2000, 0.5f));
  receiver.mix_block(block);
  EXPECT_FALSE(silent(block));
}

TEST(ChannelReceiver, RepeatsTheLastBlockWhileTheTapMapIsHeld) {
  Source s;
  s.attach("0");
  s.push("0", 20000, 0.5f);
  auto receiver = s.receiver(1);
  std::vector<float> block(N);
  receiver.mix_block(block);
  receiver.mix_block(block);
  const std::vector<float> previous = block;
  const std::size_t before = s.queued("0");
  std::vector<float> port(N, 9.0f);
  {
    std::lock_guard held(s.taps->lock);
    std::thread([&] {
      std::fill(block.begin(), block.end(), 9.0f);
      receiver.mix_block(block);
      receiver.channel("0", port);
    }).join();
  }
  EXPECT_EQ(block, previous);  // repeated, the ring left alone
  EXPECT_EQ(s.queued("0"), before);
  EXPECT_TRUE(silent(port));

  std::vector<float> longer(2 * N, 9.0f);  // a different length cannot be repeated
  {
    std::lock_guard held(s.taps->lock);
    std::thread([&] { receiver.mix_block(longer); }).join();
  }
  EXPECT_TRUE(silent(longer));
}

TEST(ChannelReceiver, DemandLeaseCountsUntilReleased) {
  auto signal = std::make_shared<DemandSignal>();
  ConsumerHandle first;
  first.demand_lease = DemandLease(signal);
  ConsumerHandle second;
  second.demand_lease = DemandLease(signal);
  EXPECT_EQ(signal->lease_count(), 2u);

  ChannelReceiver a = ChannelReceiver::new_with_channels(std::move(first), 1);
  {
    ChannelReceiver b = ChannelReceiver::new_with_channels(std::move(second), 1);
    EXPECT_TRUE(b.holds_demand());
    a.release_demand();
    a.release_demand();
    EXPECT_FALSE(a.holds_demand());
    EXPECT_EQ(signal->lease_count(), 1u);
  }
  EXPECT_EQ(signal->lease_count(), 0u);  // dropping a receiver ends its lease
}

TEST(ChannelReceiver, MixingAllocatesNothing) {
  Source s(true);
  for (const char* key : {"a:0", "a:1", "b:0"}) s.attach(key);
  auto receiver = s.receiver(2);
  std::vector<float> block(N);
  const std::vector<float> packet(1000, 0.25f);
  for (const char* key : {"a:0", "a:1", "b:0"}) s.push(key, 6000, 0.25f);
  receiver.mix_block(block);
  testing::CountingScope scope;
  std::uint16_t seq = 100;
  for (int i = 0; i < 300; ++i) {
    if (i % 20 == 10) {  // peer a plays, runs dry and starts again; b runs dry once and idles
      broadcast_push(*s.feeds.at("a:0"), seq, 1, packet);
      broadcast_push(*s.feeds.at("a:1"), seq++, 1, packet);
    }
    receiver.mix_block(block);
    receiver.channel("a:1", block);
    receiver.prefix_mix("a:", block);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::stream_recv
