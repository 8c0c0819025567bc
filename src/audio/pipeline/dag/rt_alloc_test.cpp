// Proves that block processing allocates nothing, frees nothing and takes no blocking lock once a
// graph runs: a graph with plain, resampled, file, cut-tap and network sources, effects in pairs
// and whole, taps, a sidechain, delay lines and a terminal mix, and a wire-sink graph, run for
// thousands of blocks with the counters on, while the sources starve, catch up and overrun.

#include <gtest/gtest.h>

#include <cmath>

#include "audio/pipeline/dag/output_graph.h"
#include "tests/support/compile_fixture.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::pipeline::dag {
namespace {

using namespace testing;

constexpr std::size_t F = BLOCK_FRAMES;

std::vector<float> tone(std::size_t samples, float phase) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.5f * std::sin(phase + 0.01f * static_cast<float>(i));
  return v;
}

TEST(BlockProcessingRealTime, AllocatesFreesAndLocksNothingPerBlock) {
  graph::ValidGraph g;
  g.inputs = {mic("a"), mic("b"), audio_file("f", "/x.wav"), lan_receiver("r", 5004)};
  g.effects = {gain("g1", -3.0f),  balance("bal", -1.0f, 1.0f),
               gain("g2", 2.0f),   level_meter("meter"),
               lufs_meter("lufs"), gain("wide"),
               gain("sc"),         gain("mix"),
               gain("after_cut")};
  g.effects[2].spec = EffectSpec{EffectSpec::Mute{}};
  g.outputs = {speaker("out"), net_sender("lan", 2)};
  g.edges = {edge("a", "g1"),
             edge("b", "bal"),
             edge("f", "g2", "st1"),
             edge("g1", "meter"),
             edge("bal", "lufs"),
             edge("g1", "wide", std::nullopt, "st2"),  // three channels: a pair and a half pair
             edge("g2", "sc"),
             edge("r", "sc", "ch1", std::nullopt, EdgeKind::Sidechain),
             edge("wide", "mix"),
             edge("sc", "mix", "ch1", "ch2"),
             edge("r", "mix", "peer:p"),
             edge("cut", "after_cut"),
             edge("mix", "out"),
             edge("bal", "out", "ch2", "ch1"),
             edge("after_cut", "out", std::nullopt, "st1"),
             edge("mix", "lan", std::nullopt, "ch1"),
             edge("bal", "lan", std::nullopt, "ch2")};
  g.effects.push_back(gain("cut"));

  Tables t;
  t.rates = {{"a", 48000}, {"b", 44100}, {"f", 48000}};
  t.net.channels("r", {"0", "1", "p:0"});
  auto [cut_tx, cut_rx] = streams::sample_ring(2 * 48000);
  t.cut_taps.emplace("cut", CutTap{std::move(cut_rx), 44100, 2});
  auto speaker_graph = t.compile(g, "out");
  ASSERT_TRUE(speaker_graph) << speaker_graph.error().display();
  OutputGraph& out_graph = speaker_graph->graph;
  auto wire_graph = t.compile(g, "lan");
  ASSERT_TRUE(wire_graph) << wire_graph.error().display();
  OutputGraph& lan_graph = wire_graph->graph;

  // Cut taps off two effects, as another output's graph would read them, and delay lines.
  std::vector<streams::SampleConsumer> tap_readers;
  for (const char* id : {"g1", "wide"}) {
    auto& node = std::get<DagNode::Effect>(out_graph.nodes.at(speaker_graph->cut_points.at(id).node_index).kind);
    auto [tx, rx] = streams::sample_ring(node.block.size() / F * 48000);
    node.taps.push_back(std::move(tx));
    tap_readers.push_back(std::move(rx));
  }
  out_graph.terminals.at(0).delay = DelayLine::make(10, 2);
  out_graph.terminals.at(1).delay = DelayLine::make(300, 2);
  std::get<DagNode::WireSink>(lan_graph.nodes.back().kind).inputs.at(0).delay = DelayLine::make(1500, 2);

  std::vector<float> out(2 * F);
  std::vector<float> lan_out(2 * F);
  std::vector<float> drain(96000);
  std::uint64_t allocations = 0, frees = 0, locks = 0;
  const int warm_up = 100;
  for (int block = 0; block < 5000 + warm_up; ++block) {
    const float phase = static_cast<float>(block);
    // The producers: "a" runs fast (trimmed), "b" at 44.1 kHz, the file and the cut tap at their
    // pace, everything starving now and then.
    const bool starve = block % 97 > 90;
    if (!starve) {
      for (auto& [id, producer] : t.feeds) {
        const std::size_t n = id == "a"   ? 2 * F + 256
                              : id == "b" ? 2 * 941 - static_cast<std::size_t>(block % 2) * 2
                                          : 2 * F;
        producer.push(tone(n, phase));
      }
      cut_tx.push(tone(2 * 941, phase));
      for (const char* key : {"0", "1", "p:0"}) t.net.feed("r", key).push(tone(F, phase));
    }
    for (streams::SampleConsumer& reader : tap_readers) reader.pop(drain);
    for (streams::SampleConsumer& reader : t.net.sent) reader.pop(drain);

    tavrin::testing::CountingScope scope;
    out_graph.process_block(out);
    lan_graph.process_block(lan_out);
    if (block >= warm_up) {
      allocations += scope.allocations();
      frees += scope.frees();
      locks += scope.locks();
    }
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(locks, 0u);

  // The run really went through trimming, resampling, starvation and every edge kind.
  std::size_t online = 0;
  for (const DagNode& node : out_graph.nodes)
    if (const auto* source = std::get_if<DagNode::Source>(&node.kind)) online += source->state.online ? 1 : 0;
  std::uint64_t trimmed = 0, xruns = 0;
  for (const SourceMeta& meta : speaker_graph->sources) {
    trimmed += meta.stats.trimmed_samples->load();
    xruns += meta.stats.xrun_samples->load();
  }
  EXPECT_GT(trimmed, 0u);
  EXPECT_GT(xruns, 0u);
  EXPECT_EQ(out_graph.block_counter->load(), 5100u);
  EXPECT_EQ(online, speaker_graph->sources.size());
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.0f);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
