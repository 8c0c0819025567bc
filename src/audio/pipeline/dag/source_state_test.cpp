#include "audio/pipeline/dag/source_state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "audio/health/health.h"
#include "audio/pipeline/dag/output_graph.h"
#include "logs/capture.h"
#include "tests/support/compile_fixture.h"
#include "tests/support/fake_time.h"

namespace tavrin::audio::pipeline::dag {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One microphone (or audio file) feeding a speaker, compiled for real; the test drives its source.
struct OneSource {
  clock::testing::FakeTime time;
  Tables tables;
  std::optional<CompiledOutput> compiled;

  explicit OneSource(std::uint32_t rate = 48000, std::size_t channels = 2, bool file = false, bool realtime = true) {
    graph::ValidGraph g;
    g.inputs.push_back(file ? audio_file("m", "/a.wav") : mic("m"));
    g.outputs.push_back(speaker("out"));
    g.edges = {edge("m", "out", "ch5"), edge("m", "out", "zz"), edge("m", "out")};
    tables.rates["m"] = rate;
    tables.channels["m"] = channels;
    auto made = tables.compile(g, "out", 48000, realtime, time);
    EXPECT_TRUE(made) << made.error().display();
    compiled = std::move(*made);
  }
  SourceState& state() { return std::get<DagNode::Source>(compiled->graph.nodes.at(0).kind).state; }
  streams::SampleProducer& feed() { return tables.feed("m"); }
  // Pushes `n` samples counting up from `first`.
  void push(std::size_t n, float first = 1.0f) {
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), first);
    ASSERT_EQ(feed().push(samples), n);
  }
  void step() { state().step(time.now()); }
  std::uint64_t stat(const SourceStats::Cell& cell) { return cell->load(); }
};

constexpr std::size_t BLOCK = 1024;

TEST(SourceState, PlainSourceFillsTheBlockInOrderAndCountsWhatItTook) {
  OneSource s;
  s.push(2 * BLOCK + 6);
  s.step();
  const SourceState& st = s.state();
  for (std::size_t i = 0; i < 2 * BLOCK; ++i) ASSERT_EQ(st.block[i], static_cast<float>(i + 1));
  // Refill moves 256-frame chunks until the block is full; the rest stays queued.
  EXPECT_EQ(s.stat(st.stats.consumed_samples), 2 * BLOCK);
  EXPECT_EQ(s.stat(st.stats.xrun_samples), 0u);
  EXPECT_EQ(s.stat(st.stats.ring_level_samples), 6u);
}

TEST(SourceState, TrimsAQueueLongerThanFourTargets) {
  struct Case {
    std::size_t queued;
    std::uint64_t trimmed;
  };
  const std::size_t target = 2 * BLOCK;  // 48 kHz stereo
  for (const Case c : {Case{4 * target, 0}, Case{4 * target + 2, 96 * 2}, Case{5 * target, 96 * 2}}) {
    OneSource s;
    s.push(c.queued);
    const std::uint64_t health_before = health::SOURCE_TRIM_DROPPED_SAMPLES.load();
    s.step();
    EXPECT_EQ(s.stat(s.state().stats.trimmed_samples), c.trimmed) << c.queued;
    EXPECT_EQ(health::SOURCE_TRIM_DROPPED_SAMPLES.load() - health_before, c.trimmed);
    if (c.trimmed > 0) {
      // 64 frames dropped and 64 frames taken for the crossfade, then a whole block of refill.
      EXPECT_EQ(s.stat(s.state().stats.consumed_samples), 128 * 2 + (BLOCK - 32) * 2);
      // The first frame is all old audio (samples 1, 2), the 32nd all new (after the cut).
      EXPECT_EQ(s.state().block[0], 1.0f);
      EXPECT_EQ(s.state().block[1], 2.0f);
      const float new_at_31 = static_cast<float>(32 * 2 + 128 + 31 * 2 + 1);
      EXPECT_EQ(s.state().block[62], new_at_31);
    }
  }
}

TEST(SourceState, KeepsABacklogWhenTrimmingIsOff) {
  for (const bool file : {false, true}) {
    OneSource s(48000, 2, file, /*realtime=*/file);  // a recording's mic, a speaker's file
    s.push(6 * 2 * BLOCK);
    s.step();
    EXPECT_EQ(s.stat(s.state().stats.trimmed_samples), 0u);
    EXPECT_EQ(s.stat(s.state().stats.ring_level_samples), 5 * 2 * BLOCK);
  }
}

// A speaker whose device has started drops what its captures queued meanwhile: the newest block
// stays, the rest counts as consumed (not as trimmed: nothing was cut from the sound being
// played). A file's queue is its reader's normal state and stays whole.
TEST(SourceState, DroppingTheLiveBacklogKeepsTheNewestBlockOfCapturesOnly) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "capture");
    OneSource s(48000, 2, file);
    s.push(5 * 2 * BLOCK + 3);
    drop_live_backlog(s.compiled->graph);
    const SourceState& st = s.state();
    EXPECT_EQ(st.ring.queued(), file ? 5 * 2 * BLOCK + 3 : 2 * BLOCK + 1);
    EXPECT_EQ(s.stat(st.stats.consumed_samples), file ? 0u : 4 * 2 * BLOCK + 2);
    EXPECT_EQ(s.stat(st.stats.trimmed_samples), 0u);
    if (file) continue;
    // Whole frames went: the block starts on a left sample, the newest of them.
    s.step();
    EXPECT_EQ(st.block[0], static_cast<float>(4 * 2 * BLOCK + 2 + 1));
  }
  OneSource short_queue;
  short_queue.push(2 * BLOCK - 2);
  drop_live_backlog(short_queue.compiled->graph);
  EXPECT_EQ(short_queue.state().ring.queued(), 2 * BLOCK - 2);
}

// A speaker's capture that begins block after block with one block more than it takes has that
// block dropped after STANDING_BACKLOG_BLOCKS of them in a row; one block with less starts the
// count again.
TEST(SourceState, AStandingBacklogIsDroppedOnlyOnceItHasLasted) {
  OneSource s;
  const std::size_t target = 2 * BLOCK;
  auto block_with = [&](std::size_t queued) {
    const std::size_t now = s.state().ring.queued();
    if (queued > now) s.push(queued - now);
    const bool dropped = s.state().keep_backlog_short();
    s.step();
    return dropped;
  };
  for (std::uint32_t i = 0; i + 1 < STANDING_BACKLOG_BLOCKS; ++i) ASSERT_FALSE(block_with(2 * target)) << i;
  EXPECT_FALSE(block_with(target));  // the capture's phase moved: no standing backlog after all
  for (std::uint32_t i = 0; i + 1 < STANDING_BACKLOG_BLOCKS; ++i) ASSERT_FALSE(block_with(2 * target)) << i;
  const std::uint64_t consumed = s.stat(s.state().stats.consumed_samples);
  EXPECT_TRUE(block_with(2 * target));
  EXPECT_EQ(s.stat(s.state().stats.consumed_samples) - consumed, 2 * target);  // the dropped block and the block
  EXPECT_EQ(s.state().ring.queued(), 0u);
  EXPECT_EQ(s.stat(s.state().stats.trimmed_samples), 0u);
}

// The standing backlog is cut while the source plays: the old audio fades into the new over 32
// frames instead of jumping.
TEST(SourceState, AStandingBacklogIsCutWithACrossfade) {
  OneSource s;
  const std::size_t target = 2 * BLOCK;
  s.push(2 * target);
  for (std::uint32_t i = 0; i + 1 < STANDING_BACKLOG_BLOCKS; ++i) ASSERT_FALSE(s.state().keep_backlog_short());
  ASSERT_TRUE(s.state().keep_backlog_short());
  s.step();
  const auto& block = s.state().block;
  EXPECT_EQ(block[0], 1.0f);  // the old audio goes on where it was
  EXPECT_EQ(block[1], 2.0f);
  // The 32nd frame is all new: 32 old frames taken, all but one block dropped, then 31 more.
  const std::size_t dropped = target - TRIM_FADE_FRAMES * 2;
  EXPECT_EQ(block[62], static_cast<float>(TRIM_FADE_FRAMES * 2 + dropped + 31 * 2 + 1));
  for (std::size_t k = 2; k < 64; k += 2) EXPECT_GT(block[k], block[k - 2]) << "fades without a step back at " << k;
  EXPECT_EQ(s.state().ring.queued(), 0u);
  EXPECT_EQ(s.stat(s.state().stats.consumed_samples), 2 * target);
}

// At a swap the new source goes on where the old one stopped, whatever each ring holds at that
// moment: the input stamps each ring with where its samples stand (here a sample's value is its
// place in the input, from 1), and the producer may be between its writes to the two rings, or
// not have written the new one at all yet.
TEST(SourceState, ASwappedInSourceGoesOnWhereTheOldOneStopped) {
  struct Run {
    float from;
    std::size_t samples;
  };
  struct Case {
    const char* name;
    Run old_ring;                 // what the old ring holds at the swap
    std::optional<Run> new_ring;  // what the new ring holds at the swap
    Run later;                    // what reaches the new ring after the swap's first block
    float expected;               // the new source's first sample
  };
  const Case cases[] = {
      {"old one behind", {1, 5000}, Run{1001, 4000}, {5001, 12000}, 1},
      {"old one ahead", {2001, 3000}, Run{1001, 4000}, {5001, 12000}, 2001},
      {"the next block in the old ring only", {1, 6024}, Run{1001, 4000}, {5001, 12000}, 1},
      {"the next block in the new ring only", {1, 4000}, Run{1001, 5024}, {6025, 12000}, 1},
      {"old one ahead of all the new ring holds", {5001, 2048}, Run{1001, 4000}, {5001, 12000}, 5001},
      {"nothing in the new ring yet", {1, 5000}, std::nullopt, {5001, 12000}, 1},
  };
  const auto push = [](OneSource& s, Run run) {
    s.feed().stamp(static_cast<std::uint64_t>(run.from) - 1);
    s.push(run.samples, run.from);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Audio files: a capture's long queue would be trimmed.
    OneSource old_source(48000, 2, true);
    OneSource new_source(48000, 2, true);
    push(old_source, c.old_ring);
    if (c.new_ring) push(new_source, *c.new_ring);
    new_source.state().take_over(old_source.state());
    std::vector<float> played;
    for (int block = 0; block < 4; ++block) {
      if (block == 1) push(new_source, c.later);
      new_source.step();
      played.insert(played.end(), new_source.state().block.begin(), new_source.state().block.end());
    }
    for (std::size_t i = 0; i < played.size(); ++i)
      ASSERT_EQ(played[i], c.expected + static_cast<float>(i)) << "sample " << i;
  }
}

TEST(SourceState, ZerosCountAsXrunForAWindowOf150MsThenAsStall) {
  OneSource s;
  s.push(BLOCK);  // half a stereo block
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples), BLOCK);
  s.time.advance(150ms);  // exactly 150 ms: still an xrun
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples), 3 * BLOCK);
  s.time.advance(1ns);
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples), 3 * BLOCK);
  EXPECT_EQ(s.stat(s.state().stats.stalled_samples), 2 * BLOCK);
  s.push(2 * BLOCK);  // data again: back to xrun counting on the next shortfall
  s.step();
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples), 5 * BLOCK);
}

// Zeros stand in for audio that did not arrive only after the source's first audio and while
// its producer runs: a capture that has not begun, or an input that has ended, pads nothing.
TEST(SourceState, ZerosCountAsPaddedOnlyAfterItsFirstAudioWhileItsProducerRuns) {
  OneSource s;
  const std::uint64_t before = health::SOURCE_PADDED_SAMPLES.load();
  s.step();  // no audio yet
  EXPECT_EQ(s.stat(s.state().stats.padded_samples), 0u);
  s.push(BLOCK);  // half a stereo block
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.padded_samples), BLOCK);
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.padded_samples), 3 * BLOCK);
  EXPECT_EQ(padded_frames(s.compiled->graph), 3 * BLOCK / 2);
  s.feed() = streams::SampleProducer{};  // the producer ends
  s.step();
  EXPECT_EQ(s.stat(s.state().stats.padded_samples), 3 * BLOCK);
  EXPECT_EQ(health::SOURCE_PADDED_SAMPLES.load() - before, 3 * BLOCK);
}

TEST(SourceState, PauseGivesSilenceDiscardsArrivalsAndFreezesCounters) {
  OneSource s;
  auto paused = std::make_shared<std::atomic<bool>>(false);
  s.state().paused = paused;
  s.push(3 * BLOCK);
  s.step();
  const std::uint64_t level = s.stat(s.state().stats.ring_level_samples);
  const std::uint64_t consumed = s.stat(s.state().stats.consumed_samples);
  paused->store(true);
  for (int i = 0; i < 3; ++i) {
    s.push(BLOCK);
    s.step();
    EXPECT_EQ(s.feed().queued(), 0u);
    for (float v : s.state().block) ASSERT_EQ(v, 0.0f);
    for (const Port& port : s.state().ports)
      for (float v : port.buffer) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(s.stat(s.state().stats.ring_level_samples), level);
  EXPECT_EQ(s.stat(s.state().stats.consumed_samples), consumed);
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples) + s.stat(s.state().stats.stalled_samples), 0u);
}

TEST(SourceState, ABumpedResetGenerationFlushesExactlyOnce) {
  OneSource s;
  auto reset = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.state().reset_generation = reset;
  s.push(2 * BLOCK + 512);
  s.step();
  s.push(2 * BLOCK, 9000.0f);
  reset->fetch_add(1);
  s.step();  // flushed: silence, nothing queued or staged
  EXPECT_EQ(s.state().staging.count(), 0u);
  EXPECT_EQ(s.feed().queued(), 0u);
  EXPECT_EQ(s.state().block[0], 0.0f);
  s.push(2 * BLOCK, 5.0f);
  s.step();  // the generation is seen: plays on
  EXPECT_EQ(s.state().block[0], 5.0f);
}

TEST(SourceState, VolumeScalesAfterTheZeroFillAndUnityLeavesSamplesAlone) {
  OneSource s;
  s.state().volume->store(0.5f);
  s.push(BLOCK, 2.0f);
  s.step();
  EXPECT_EQ(s.state().block[0], 1.0f);
  EXPECT_EQ(s.state().block[BLOCK - 1], static_cast<float>(BLOCK + 1) * 0.5f);
  EXPECT_EQ(s.state().block[BLOCK], 0.0f);
  s.state().volume->store(1.0f);
  s.push(2 * BLOCK, 0.1f);
  s.step();
  EXPECT_EQ(s.state().block[0], 0.1f);
}

TEST(SourceState, PortsClampHighChannelsAndFallBackToChannelZero) {
  OneSource s;  // edges name "ch5" (kept) and "zz" (no port)
  ASSERT_EQ(s.state().ports.size(), 1u);
  EXPECT_EQ(s.state().ports[0].handle, "ch5");
  s.push(2 * BLOCK);
  s.step();
  EXPECT_EQ(s.state().ports[0].buffer[0], 2.0f);  // channel 2 of frame 0
  EXPECT_EQ(s.state().ports[0].buffer[1], 4.0f);

  std::vector<Port> ports{Port::make("st1"), Port::make("ch2"), Port::make("zz"), Port::make("st0")};
  std::vector<float> block(3 * BLOCK);
  std::iota(block.begin(), block.end(), 0.0f);
  ports[2].buffer.assign(BLOCK, 7.0f);
  fill_ports(ports, block, 3, false);
  EXPECT_EQ(ports[0].buffer[2], 3.0f);  // frame 1, channels 0 and 1
  EXPECT_EQ(ports[0].buffer[3], 4.0f);
  EXPECT_EQ(ports[1].buffer[1], 4.0f);
  EXPECT_EQ(ports[2].buffer[0], 7.0f);  // no fallback: untouched
  EXPECT_EQ(ports[3].buffer[0], 2.0f);  // "st0": the last channel, then channel 0
  EXPECT_EQ(ports[3].buffer[1], 0.0f);
  fill_ports(ports, block, 3, true);
  EXPECT_EQ(ports[2].buffer[1], 3.0f);  // fallback: channel 0
}

TEST(SourceState, AResampledSourceWaitsForAWholeChunk) {
  OneSource s(44100, 2);
  ASSERT_TRUE(s.state().resampler.has_value());
  s.push(2 * 255);
  s.step();
  EXPECT_EQ(s.state().pending.size(), 2u * 255);
  for (float v : s.state().block) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.stat(s.state().stats.xrun_samples), 2 * BLOCK);
  s.push(2 * 1024);
  s.step();
  // Every conversion took exactly one chunk of 256 frames.
  EXPECT_EQ((s.stat(s.state().stats.consumed_samples) - s.state().pending.size()) % (2 * 256), 0u);
  EXPECT_TRUE(std::any_of(s.state().block.begin(), s.state().block.end(), [](float v) { return v != 0.0f; }));
}

TEST(SourceState, AResampledSourceConvertsFromPendingAloneWhenATrimLeftMoreThanAChunk) {
  OneSource s(44100, 1);
  // Fill pending to one sample short of a chunk, then let a trim add 32 frames to it.
  s.push(255);
  s.step();
  ASSERT_EQ(s.state().pending.size(), 255u);
  const std::size_t target = s.state().target;  // 941 frames, mono
  s.push(5 * target);
  const std::uint64_t consumed_before = s.stat(s.state().stats.consumed_samples);
  const std::size_t level_before = s.feed().queued();
  s.step();
  ASSERT_EQ(s.stat(s.state().stats.trimmed_samples), 96u);
  // The refill steps after the trim took 256 - (255 + 32 - 256) = 225 samples from the ring for
  // the second chunk; the first came from pending alone.
  const std::uint64_t read = s.stat(s.state().stats.consumed_samples) - consumed_before - 128;
  EXPECT_EQ(level_before - 128 - read, s.feed().queued());
  EXPECT_EQ(read % 256, 225u);
  EXPECT_EQ(s.state().pending.size(), 0u);
}

TEST(SourceState, WritesSourceOnlineOncePerCompiledSource) {
  logs::Capture capture;
  OneSource s;
  s.step();
  EXPECT_FALSE(capture.has("source online"));
  for (int i = 0; i < 3; ++i) {
    s.push(2 * BLOCK);
    s.step();
  }
  int count = 0;
  for (const auto& line : capture.lines()) count += line.message.starts_with("source online") ? 1 : 0;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(capture.has("source online source=\"mic:dev-m@48000->48000 out=out\""));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
