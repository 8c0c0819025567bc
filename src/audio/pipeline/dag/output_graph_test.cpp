#include "audio/pipeline/dag/output_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/health/health.h"
#include "audio/pipeline/dag/add_mapped.h"
#include "audio/stream_recv/demand_signal.h"
#include "tests/support/compile_fixture.h"

namespace tavrin::audio::pipeline::dag {
namespace {

using namespace testing;

constexpr std::size_t F = BLOCK_FRAMES;

std::vector<float> frames_of(std::size_t channels, auto&& value) {
  std::vector<float> v(channels * F);
  for (std::size_t f = 0; f < F; ++f)
    for (std::size_t c = 0; c < channels; ++c) v[f * channels + c] = value(f, c);
  return v;
}

TEST(AddMapped, MixesByChannelMapping) {
  struct Case {
    const char* name;
    std::size_t src_channels;
    std::size_t dst_channels;
    std::size_t src_samples;    // 0: a whole block
    std::vector<float> frame0;  // dst frame 0 after adding into zeros
  };
  // Source frame 0 holds 1, 2, 3, …
  const std::vector<Case> cases = {
      {"stereo into mono averages", 2, 1, 0, {1.5f}},
      {"mono into four copies", 1, 4, 0, {1, 1, 1, 1}},
      {"six into four keeps the first four", 6, 4, 0, {1, 2, 3, 4}},
      {"two into three leaves the third", 2, 3, 0, {1, 2, 0}},
      {"equal widths add sample by sample", 3, 3, 0, {1, 2, 3}},
      {"a short source adds nothing", 1, 2, 1023, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> src =
        frames_of(c.src_channels, [](std::size_t f, std::size_t ch) { return float(f * 10 + ch + 1); });
    if (c.src_samples) src.resize(c.src_samples);
    std::vector<float> dst(c.dst_channels * F, 0.0f);
    add_mapped(src, dst);
    EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(c.dst_channels)), c.frame0)
        << c.name;
  }
}

TEST(DelayLine, DelaysAStereoEdgeByTenFramesAcrossBlocks) {
  DelayLine delay = DelayLine::make(10, 2);
  std::vector<float> heard;
  float next = 1.0f;
  for (int block = 0; block < 3; ++block) {
    std::vector<float> input(2 * F);
    for (float& s : input) s = next++;
    const std::span<const float> out = delay.apply(input);
    ASSERT_EQ(out.size(), 2 * F);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  for (std::size_t i = 0; i < 20; ++i) ASSERT_EQ(heard[i], 0.0f);
  for (std::size_t i = 20; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<float>(i - 19)) << i;

  DelayLine none = DelayLine::make(0, 2);
  std::vector<float> input(2 * F, 0.25f);
  EXPECT_EQ(none.apply(input).data(), input.data());
}

// A mic (frame f, channel c holds f + 100 c) into a speaker through what the case wires.
struct Block {
  Tables tables;
  CompiledOutput compiled;
  std::vector<float> out;

  static Block make(graph::ValidGraph g, std::size_t input_channels, std::string_view output = "out") {
    Block b;
    b.tables.rates["m"] = 48000;
    b.tables.channels["m"] = input_channels;
    auto made = b.tables.compile(g, output);
    EXPECT_TRUE(made) << made.error().display();
    b.compiled = std::move(*made);
    b.out.assign(2 * F, -1.0f);
    return b;
  }
  void run(std::size_t channels) {
    std::vector<float> samples = frames_of(channels, [](std::size_t f, std::size_t c) { return float(f + 100 * c); });
    tables.feed("m").push(samples);
    compiled.graph.process_block(out);
  }
  const DagNode::Effect& effect(const std::string& id) const {
    return std::get<DagNode::Effect>(compiled.graph.nodes.at(compiled.cut_points.at(id).node_index).kind);
  }
};

TEST(ProcessBlock, TerminalRoutesIntoTheOutputChannels) {
  struct Case {
    std::optional<std::string> to_port;
    float left;  // output frame 5
    float right;
  };
  // Source frame 5 is (5, 105).
  for (const Case& c : {Case{std::nullopt, 5, 105}, Case{"ch1", 55, 0}, Case{"ch2", 0, 55}, Case{"st2", 0, 5},
                        Case{"st1", 5, 105}, Case{"ch3", 0, 0}, Case{"ch0", 0, 0}, Case{"sidechain", 5, 105}}) {
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.outputs = {speaker("out")};
    g.edges = {edge("m", "out", std::nullopt, c.to_port)};
    Block b = Block::make(g, 2);
    b.run(2);
    EXPECT_EQ(b.out[10], c.left) << c.to_port.value_or("none");
    EXPECT_EQ(b.out[11], c.right) << c.to_port.value_or("none");
  }
}

TEST(ProcessBlock, ALimiterBranchAndAPlainBranchArriveTogether) {
  // An impulse at frame 10 through a 5 ms look-ahead limiter (240 frames) and through a -6 dB gain.
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {limiter("lim", 5.0f), gain("g", -6.0f)};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "lim"), edge("lim", "out"), edge("m", "g"), edge("g", "out")};
  Block b = Block::make(g, 2);
  std::vector<float> heard;
  for (int block = 0; block < 2; ++block) {
    std::vector<float> samples(2 * F, 0.0f);
    if (block == 0) samples[2 * 10] = samples[2 * 10 + 1] = 0.5f;
    b.tables.feed("m").push(samples);
    b.compiled.graph.process_block(b.out);
    heard.insert(heard.end(), b.out.begin(), b.out.end());
  }
  EXPECT_EQ(b.compiled.graph.latency_frames, 240u);
  for (std::size_t f = 0; f < heard.size() / 2; ++f) {
    const float expected = f == 250 ? 0.5f + 0.5f * 0.501187f : 0.0f;
    ASSERT_NEAR(heard[2 * f], expected, 1e-6f) << f;
    ASSERT_NEAR(heard[2 * f + 1], expected, 1e-6f) << f;
  }
}

TEST(ProcessBlock, EffectInputsRouteByTargetHandle) {
  // "st2" widens the node to 3 channels: the source's channels land on channels 2 and 3.
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("g")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "g", std::nullopt, "st2"), edge("m", "g", "ch2", "ch1"), edge("g", "out")};
  Block b = Block::make(g, 2);
  b.run(2);
  const DagNode::Effect& node = b.effect("g");
  ASSERT_EQ(node.block.size(), 3 * F);
  EXPECT_EQ(node.block[3 * 7 + 0], 107.0f);  // "ch2" port of the mic into channel 1
  EXPECT_EQ(node.block[3 * 7 + 1], 7.0f);
  EXPECT_EQ(node.block[3 * 7 + 2], 107.0f);
  EXPECT_EQ(b.out[2 * 7], 107.0f);  // three into two keeps the first two
}

TEST(ProcessBlock, AnOddChannelGetsAHalfFilledPairInstance) {
  // Left gain -6.02 dB on every pair: channel 3 rides as the left of the second instance.
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {balance("b", 20.0f * std::log10(0.5f), 0.0f)};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "b"), edge("b", "out")};
  Block b = Block::make(g, 3);
  b.run(3);
  const DagNode::Effect& node = b.effect("b");
  ASSERT_EQ(node.effects.size(), 2u);
  const std::size_t f = 9;
  EXPECT_NEAR(node.block[3 * f + 0], 0.5f * 9, 1e-4);
  EXPECT_NEAR(node.block[3 * f + 1], 109.0f, 1e-4);
  EXPECT_NEAR(node.block[3 * f + 2], 0.5f * 209, 1e-3);
}

TEST(ProcessBlock, ABypassedNodeStillMixesFillsPortsAndFeedsTaps) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("g", -20.0f, /*bypassed=*/true)};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "g"), edge("g", "out", "ch2", "ch1")};
  Block b = Block::make(g, 2);
  auto& node = std::get<DagNode::Effect>(b.compiled.graph.nodes[1].kind);
  auto [tap_tx, tap_rx] = streams::sample_ring(2 * 48000);
  node.taps.push_back(std::move(tap_tx));
  b.run(2);
  EXPECT_EQ(node.block[2 * 3 + 1], 103.0f);
  ASSERT_EQ(node.ports.size(), 1u);
  EXPECT_EQ(node.ports[0].buffer[3], 103.0f);
  EXPECT_EQ(b.out[2 * 3], 103.0f);
  EXPECT_EQ(tap_rx.queued(), 2 * F);

  node.bypassed->store(false);
  b.run(2);
  EXPECT_NEAR(node.block[2 * 3 + 1], 10.3f, 1e-4);
  EXPECT_EQ(tap_rx.queued(), 4 * F);
}

TEST(ProcessBlock, AFullTapCountsWhatItDrops) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("g")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "g"), edge("g", "out")};
  Block b = Block::make(g, 2);
  auto& node = std::get<DagNode::Effect>(b.compiled.graph.nodes[1].kind);
  auto [tap_tx, tap_rx] = streams::sample_ring(2 * F + 3);
  node.taps.push_back(std::move(tap_tx));
  const std::uint64_t before = health::TAP_RING_OVERRUN_SAMPLES.load();
  b.run(2);
  b.run(2);
  EXPECT_EQ(tap_rx.queued(), 2 * F + 2);  // whole frames only
  EXPECT_EQ(health::TAP_RING_OVERRUN_SAMPLES.load() - before, 2 * F - 2);
}

TEST(ProcessBlock, SidechainInputsAreReadOnlyIntoASidechainBuffer) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("g")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "g"), edge("m", "g", std::nullopt, std::nullopt, EdgeKind::Sidechain), edge("g", "out")};
  Block b = Block::make(g, 2);
  auto& node = std::get<DagNode::Effect>(b.compiled.graph.nodes[1].kind);
  ASSERT_TRUE(node.sidechain);
  ASSERT_EQ(node.sidechain_inputs.size(), 1u);
  node.sidechain_inputs[0].delay = DelayLine::make(4, 2);
  b.run(2);
  EXPECT_EQ((*node.sidechain)[2 * 4], 0.0f + 0.0f);  // four frames late: frame 4 holds frame 0
  EXPECT_EQ((*node.sidechain)[2 * 5 + 1], 101.0f);
  EXPECT_EQ(b.out[2 * 5], 5.0f);  // the gain itself ignores it

  node.sidechain.reset();  // without a buffer the sidechain edges are not read at all
  const std::size_t position = node.sidechain_inputs[0].delay->position;
  b.run(2);
  EXPECT_EQ(node.sidechain_inputs[0].delay->position, position);
}

TEST(ProcessBlock, AWireSinkMixesByPortAndFillsItsSendRings) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.outputs = {net_sender("lan", 2)};
  g.edges = {edge("m", "lan", "ch2", "ch1"), edge("m", "lan", std::nullopt, "ch2"),
             edge("m", "lan", std::nullopt, "ch9")};
  Block b = Block::make(g, 2, "lan");
  auto& sink = std::get<DagNode::WireSink>(b.compiled.graph.nodes.back().kind);
  sink.inputs[2].delay = DelayLine::make(3, 2);
  b.run(2);
  ASSERT_EQ(b.tables.net.sent.size(), 2u);
  std::vector<float> ch1(F), ch2(F);
  ASSERT_EQ(b.tables.net.sent[0].pop(ch1), F);
  ASSERT_EQ(b.tables.net.sent[1].pop(ch2), F);
  EXPECT_EQ(ch1[6], 106.0f);
  EXPECT_EQ(ch2[6], 56.0f);                                // stereo into a mono port averages
  EXPECT_EQ(sink.inputs[2].delay->position, (2 * F) % 6);  // no port "ch9", yet the delay ran
  for (float v : b.out) ASSERT_EQ(v, 0.0f);                // a wire output mixes nothing into the block
}

TEST(ProcessBlock, AWireSinksMainInputFillsItsPortsInChannelOrder) {
  for (const std::uint32_t channels : {2u, 1u}) {
    SCOPED_TRACE(channels);
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.outputs = {net_sender("lan", channels)};
    g.edges = {edge("m", "lan")};
    Block b = Block::make(g, 2, "lan");
    b.run(2);
    ASSERT_EQ(b.tables.net.sent.size(), channels);
    std::vector<float> ch1(F), ch2(F);
    ASSERT_EQ(b.tables.net.sent[0].pop(ch1), F);
    if (channels == 2) {
      ASSERT_EQ(b.tables.net.sent[1].pop(ch2), F);
      EXPECT_EQ(ch1[6], 6.0f);    // left
      EXPECT_EQ(ch2[6], 106.0f);  // right
    } else {
      EXPECT_EQ(ch1[6], 56.0f);  // a mono sender takes the mean
    }
  }
}

TEST(ProcessBlock, ReceiversFillTheirBlockAndKeyedPorts) {
  graph::ValidGraph g;
  g.inputs = {lan_receiver("r", 5004)};
  g.outputs = {speaker("out")};
  g.edges = {edge("r", "out", "ch2", "ch1"), edge("r", "out", "peer:p", "ch2"), edge("r", "out", "ch5")};
  Block b;
  b.tables.net.channels("r", {"0", "1", "p:0"});
  auto made = b.tables.compile(g, "out");
  ASSERT_TRUE(made);
  b.compiled = std::move(*made);
  // Past the receiver's start depth; the second block is past its resampler's start too.
  for (const auto& [key, value] : {std::pair{"0", 0.5f}, {"1", 0.25f}, {"p:0", 0.125f}}) {
    std::vector<float> block(6 * F, value);
    b.tables.net.feed("r", key).push(block);
  }
  std::vector<float> out(2 * F);
  b.compiled.graph.process_block(out);
  b.compiled.graph.process_block(out);
  const auto& node = std::get<DagNode::Receiver>(b.compiled.graph.nodes[0].kind);
  EXPECT_NEAR(node.block[0], 0.875f, 1e-4f);  // every channel, on both sides
  EXPECT_NEAR(node.block[1], 0.875f, 1e-4f);
  EXPECT_NEAR(out[0], 0.25f, 1e-4f);   // "ch2": inbound channel 1
  EXPECT_NEAR(out[1], 0.125f, 1e-4f);  // "peer:p": every channel of peer p
  EXPECT_EQ(b.compiled.graph.block_counter->load(), 2u);
}

// Two edits taken in one pass: a gain at +6 dB inserted after a running delay, then a unity
// gain after it. The last graph plays on with the delay the first one ran, full from the start
// (a fresh one would give half the input for its first millisecond), and the +6 dB gain comes
// in over the block as a ramp from unity would, although the graph between never played.
TEST(CarryOver, GraphsSwappedInOnePassGoOnWithWhatPlaysAndBringInWhatIsNew) {
  EffectSpec::Delay delay;
  delay.time_ms = 1.0f;
  delay.mix = 0.5f;
  graph::ValidGraph g1;
  g1.inputs = {mic("m")};
  g1.effects = {{"d", EffectSpec{delay}}};
  g1.outputs = {speaker("out")};
  g1.edges = {edge("m", "d"), edge("d", "out")};
  graph::ValidGraph g2 = g1;
  g2.effects.push_back(gain("g", 20.0f * std::log10(2.0f)));
  g2.edges = {edge("m", "d"), edge("d", "g"), edge("g", "out")};
  graph::ValidGraph g3 = g2;
  g3.effects.push_back(gain("h"));
  g3.edges = {edge("m", "d"), edge("d", "g"), edge("g", "h"), edge("h", "out")};

  Tables t;
  t.rates["m"] = 48000;
  t.channels["m"] = 2;
  const std::vector<float> steady(2 * F, 0.5f);
  std::vector<float> out(2 * F);
  auto first = t.compile(g1, "out");
  ASSERT_TRUE(first);
  for (int block = 0; block < 2; ++block) {
    t.feed("m").push(steady);
    first->graph.process_block(out);
  }
  ASSERT_FLOAT_EQ(out[0], 0.5f);
  t.registry.kept = {"d"};
  t.registry.inserted = {"g"};
  auto second = t.compile(g2, "out");
  t.registry.kept = {"d", "g"};
  t.registry.inserted = {"h"};
  auto third = t.compile(g3, "out");
  ASSERT_TRUE(second && third);
  t.feed("m").push(steady);
  carry_over(second->graph, first->graph);
  carry_over(third->graph, second->graph);
  third->graph.process_block(out);
  for (std::size_t f = 0; f < F; ++f)
    ASSERT_NEAR(out[2 * f], 0.5f * (1.0f + static_cast<float>(f + 1) / static_cast<float>(F)), 1e-5f) << f;
}

TEST(ProcessBlock, ASwapReleasesEveryReceiversDemandHold) {
  graph::ValidGraph g;
  g.inputs = {lan_receiver("r", 5004), tts("t")};
  g.outputs = {speaker("out")};
  g.edges = {edge("r", "out"), edge("t", "out")};
  auto signal = std::make_shared<stream_recv::DemandSignal>();
  Tables t;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  for (DagNode& node : out->graph.nodes) {
    auto& r = std::get<DagNode::Receiver>(node.kind);
    stream_recv::ConsumerHandle handle;
    handle.demand_lease = stream_recv::DemandLease(signal);
    r.receiver = stream_recv::ChannelReceiver::new_with_channels(std::move(handle), 1);
  }
  EXPECT_EQ(signal->lease_count(), 2u);
  release_demand_holds(out->graph);
  EXPECT_EQ(signal->lease_count(), 0u);
}

TEST(ProcessBlock, SourcesAreBackloggedWhenEveryRingHoldsTwoBlocks) {
  graph::ValidGraph g;
  g.inputs = {mic("m"), mic("n")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "out"), edge("n", "out")};
  Tables t;
  t.rates = {{"m", 48000}, {"n", 48000}};
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  // Stereo: one block is 2 * F samples. What a file reader keeps queued (5–6 blocks) is no backlog.
  const std::vector<float> blocks_short(2 * F * (CATCH_UP_BLOCKS - 1));
  const std::vector<float> one_block(2 * F);
  t.feed("m").push(blocks_short);
  t.feed("m").push(one_block);
  EXPECT_FALSE(sources_backlogged(out->graph));
  t.feed("n").push(blocks_short);
  EXPECT_FALSE(sources_backlogged(out->graph));
  t.feed("n").push(one_block);
  EXPECT_TRUE(sources_backlogged(out->graph));

  graph::ValidGraph none;
  none.outputs = {speaker("out")};
  auto empty = t.compile(none, "out");
  EXPECT_FALSE(sources_backlogged(empty->graph));
}

TEST(ProcessBlock, AGraphIsReadyToStartOnceEveryFedSourceHoldsItsFirstBlock) {
  // A microphone at 44.1 kHz (941 frames make a block), a paused file and a capture whose
  // writer has gone: only fed sources that play count.
  graph::ValidGraph g;
  g.inputs = {mic("m"), audio_file("f", "/in.wav"), mic("gone")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "out"), edge("f", "out"), edge("gone", "out")};
  Tables t;
  t.rates = {{"m", 44100}, {"f", 48000}, {"gone", 48000}};
  const auto paused = std::make_shared<std::atomic<bool>>(true);
  t.controls.paused["f"] = paused;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  { const streams::SampleProducer gone = std::move(t.feed("gone")); }
  EXPECT_FALSE(ready_to_start(out->graph));
  t.feed("m").push(std::vector<float>(2 * 940));
  EXPECT_FALSE(ready_to_start(out->graph));
  t.feed("m").push(std::vector<float>(2));
  EXPECT_TRUE(ready_to_start(out->graph));
  paused->store(false);
  EXPECT_FALSE(ready_to_start(out->graph));
  t.feed("f").push(std::vector<float>(2 * F));
  EXPECT_TRUE(ready_to_start(out->graph));

  graph::ValidGraph none;
  none.outputs = {speaker("out")};
  EXPECT_TRUE(ready_to_start(t.compile(none, "out")->graph));
}

TEST(ProcessBlock, AFileReadersQueueIsNoBacklog) {
  // A file reader keeps about 120 ms queued: at 96 kHz that is 11 blocks, with 4096-frame FLAC
  // packets at 44.1 kHz up to 9. Only live sources tell whether a worker fell behind.
  struct Case {
    std::string name;
    std::size_t file_blocks;
    std::optional<std::size_t> mic_blocks;  // none: the graph has no microphone
    bool backlogged;
  };
  const std::vector<Case> cases = {
      {"a file alone, well past the mark", 12, std::nullopt, false},
      {"file and a caught-up microphone", 12, 1, false},
      {"file and a stalled microphone", 12, CATCH_UP_BLOCKS, true},
      {"empty file ring and a stalled microphone", 0, CATCH_UP_BLOCKS, true},
  };
  for (const auto& c : cases) {
    graph::ValidGraph g;
    g.inputs = {audio_file("f", "/in.wav")};
    g.outputs = {speaker("out")};
    g.edges = {edge("f", "out")};
    if (c.mic_blocks) {
      g.inputs.push_back(mic("m"));
      g.edges.push_back(edge("m", "out"));
    }
    Tables t;
    t.rates = {{"f", 48000}, {"m", 48000}};
    auto out = t.compile(g, "out");
    ASSERT_TRUE(out) << c.name;
    t.feed("f").push(std::vector<float>(2 * F * c.file_blocks));
    if (c.mic_blocks) t.feed("m").push(std::vector<float>(2 * F * *c.mic_blocks));
    EXPECT_EQ(sources_backlogged(out->graph), c.backlogged) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
