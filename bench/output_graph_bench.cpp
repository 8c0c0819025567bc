// Block processing of compiled output graphs against the real-time budget of one block at
// 48 kHz (1024 frames, 21.33 ms) against the same graph's sources alone, the source step with and
// without a resampler, and add_mapped.

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "audio/pipeline/dag/add_mapped.h"
#include "audio/pipeline/dag/output_graph.h"
#include "bench/ratio_reporter.h"
#include "tests/support/compile_fixture.h"

namespace {

using namespace tavrin::audio::pipeline::dag;
using namespace tavrin::audio::pipeline::dag::testing;

constexpr std::size_t F = BLOCK_FRAMES;
constexpr double BLOCK_SECONDS = 1024.0 / 48000.0;

std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  return v;
}

// Time per block as a percentage of the 21.33 ms a block lasts.
void report_budget(benchmark::State& state) {
  state.counters["budget_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK_SECONDS / 100.0,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 4 sources (one at 44.1 kHz), 10 effects, 2 cut taps, a terminal mix of three edges.
void BM_process_block_representative(benchmark::State& state) {
  tavrin::audio::graph::ValidGraph g;
  g.inputs = {mic("a"), mic("b"), mic("c"), audio_file("d", "/x.wav")};
  g.effects = {gain("g1", -3),   balance("bal", -1, 1), gain("g2", 2),      gain("g3", 1),   gain("g4", -1),
               gain("g5", 0.5f), level_meter("meter"),  lufs_meter("lufs"), gain("mix", -2), balance("master", 0, -1)};
  g.effects[4].spec = tavrin::audio::graph::EffectSpec{tavrin::audio::graph::EffectSpec::Saturator{}};
  g.outputs = {speaker("out")};
  g.edges = {edge("a", "g1"),
             edge("b", "bal"),
             edge("c", "g2"),
             edge("d", "g3"),
             edge("g1", "g4"),
             edge("bal", "g5"),
             edge("g4", "mix"),
             edge("g5", "mix"),
             edge("g2", "mix"),
             edge("g3", "master"),
             edge("mix", "master"),
             edge("master", "meter"),
             edge("master", "lufs"),
             edge("master", "out"),
             edge("g2", "out", "ch1", "ch2"),
             edge("g5", "out", std::nullopt, "st1")};
  Tables t;
  t.rates = {{"a", 48000}, {"b", 44100}, {"c", 48000}, {"d", 48000}};
  auto compiled = t.compile(g, "out");
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  OutputGraph& graph = compiled->graph;
  std::vector<tavrin::audio::streams::SampleConsumer> readers;
  for (const char* id : {"mix", "g5"}) {
    auto& node = std::get<DagNode::Effect>(graph.nodes.at(compiled->cut_points.at(id).node_index).kind);
    auto [tx, rx] = tavrin::audio::streams::sample_ring(2 * 48000);
    node.taps.push_back(std::move(tx));
    readers.push_back(std::move(rx));
  }
  const std::vector<float> block48 = tone(2 * F);
  const std::vector<float> block44 = tone(2 * 941);
  std::vector<float> drain(2 * F);
  std::vector<float> out(2 * F);
  for (auto _ : state) {
    for (auto& [id, producer] : t.feeds) producer.push(id == "b" ? block44 : block48);
    graph.process_block(out);
    for (auto& reader : readers) reader.pop(drain);
    benchmark::DoNotOptimize(out.data());
  }
  report_budget(state);
}
BENCHMARK(BM_process_block_representative);

// The baseline: the same four sources (one resampled) straight into the speaker, so that the
// representative graph's cost over this is what its effects, taps and mixing add.
void BM_process_block_sources_only(benchmark::State& state) {
  tavrin::audio::graph::ValidGraph g;
  g.inputs = {mic("a"), mic("b"), mic("c"), audio_file("d", "/x.wav")};
  g.outputs = {speaker("out")};
  g.edges = {edge("a", "out"), edge("b", "out"), edge("c", "out"), edge("d", "out")};
  Tables t;
  t.rates = {{"a", 48000}, {"b", 44100}, {"c", 48000}, {"d", 48000}};
  auto compiled = t.compile(g, "out");
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  OutputGraph& graph = compiled->graph;
  const std::vector<float> block48 = tone(2 * F);
  const std::vector<float> block44 = tone(2 * 941);
  std::vector<float> out(2 * F);
  for (auto _ : state) {
    for (auto& [id, producer] : t.feeds) producer.push(id == "b" ? block44 : block48);
    graph.process_block(out);
    benchmark::DoNotOptimize(out.data());
  }
  report_budget(state);
}
BENCHMARK(BM_process_block_sources_only);

// One stereo source feeding a speaker; its rate picks the resampler (44100) or none (48000).
// Each iteration pushes the block's worth of samples (a 2048-sample copy) and steps the source.
void source_step(benchmark::State& state, std::uint32_t rate, bool trim) {
  tavrin::audio::graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "out")};
  Tables t;
  t.rates["m"] = rate;
  auto compiled = t.compile(g, "out");
  SourceState& source = std::get<DagNode::Source>(compiled->graph.nodes.at(0).kind).state;
  const std::size_t per_block = rate == 48000 ? 2 * F : 2 * 941;
  const std::vector<float> block = tone(trim ? per_block + 2 * 128 : per_block);
  const std::vector<float> backlog = tone(5 * per_block);
  if (trim) t.feed("m").push(backlog);
  const auto now = tavrin::audio::clock::real_time().now();
  for (auto _ : state) {
    t.feed("m").push(block);
    source.step(now);
    benchmark::DoNotOptimize(source.block.data());
  }
  report_budget(state);
}
void BM_source_step_plain(benchmark::State& state) { source_step(state, 48000, false); }
void BM_source_step_resampled(benchmark::State& state) { source_step(state, 44100, false); }
void BM_source_step_trimming(benchmark::State& state) { source_step(state, 48000, true); }
BENCHMARK(BM_source_step_plain);
BENCHMARK(BM_source_step_resampled);
BENCHMARK(BM_source_step_trimming);

// add_mapped from S into D channels; the baseline is a plain sample-by-sample add of a stereo block.
void BM_add_mapped(benchmark::State& state) {
  const auto s = static_cast<std::size_t>(state.range(0));
  const auto d = static_cast<std::size_t>(state.range(1));
  const std::vector<float> src = tone(s * F);
  std::vector<float> dst(d * F, 0.0f);
  for (auto _ : state) {
    add_mapped(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_add_mapped)->Args({2, 2})->Args({2, 1})->Args({1, 2})->Args({6, 4});

void BM_plain_add_stereo(benchmark::State& state) {
  const std::vector<float> src = tone(2 * F);
  std::vector<float> dst(2 * F, 0.0f);
  for (auto _ : state) {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] += src[i];
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_plain_add_stereo);

}  // namespace

int main(int argc, char** argv) {
  return tavrin::bench::run_with_ratios(argc, argv,
                                        {{"BM_process_block_representative", "BM_process_block_sources_only"},
                                         {"BM_source_step_resampled", "BM_source_step_plain"},
                                         {"BM_source_step_trimming", "BM_source_step_plain"},
                                         {"BM_add_mapped/2/2", "BM_plain_add_stereo"}});
}
