// One output block of a network receiver in steady state: two peers of two channels each,
// fed at 48 kHz, read by a graph at 48 kHz and at 44.1 kHz, against the same number of plain
// ring reads (the baseline: what moving the samples costs without buffering or resampling).

#include <benchmark/benchmark.h>

#include <vector>

#include "audio/stream_recv/channel_receiver.h"
#include "audio/stream_recv/fanout_registry.h"

namespace {

using namespace tavrin::audio::stream_recv;

void BM_MixBlock(benchmark::State& state) {
  const auto output_rate = static_cast<std::uint32_t>(state.range(0));
  auto registry = FanoutRegistry::network();
  auto receiver = ChannelReceiver::new_with_channels(registry->register_consumer(output_rate, true), 2);
  std::vector<std::shared_ptr<ChannelFeed>> feeds;
  for (const char* key : {"a:0", "a:1", "b:0", "b:1"}) feeds.push_back(registry->attach_channel(key, 0));
  const std::vector<float> packet(960, 0.25f);
  std::vector<float> block(1024);
  std::uint16_t seq = 0;
  double fed = 0;
  const double per_block = 1024.0 * 48000.0 / output_rate;
  for (auto _ : state) {
    // Keep about the target depth queued, as a steady network would.
    for (fed += per_block; fed >= 960; fed -= 960, ++seq)
      for (auto& feed : feeds) broadcast_push(*feed, seq, 1, packet);
    receiver.mix_block(block);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetLabel("4 channels, one 1024-frame block");
}

void BM_PlainRingReads(benchmark::State& state) {
  std::vector<tavrin::audio::streams::SampleProducer> tx;
  std::vector<tavrin::audio::streams::SampleConsumer> rx;
  for (int i = 0; i < 4; ++i) {
    auto [p, c] = tavrin::audio::streams::make_ring<float>(96000);
    tx.push_back(std::move(p));
    rx.push_back(std::move(c));
  }
  const std::vector<float> packet(1024, 0.25f);
  std::vector<float> block(1024), out(1024);
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t i = 0; i < 4; ++i) {
      tx[i].push(packet);
      rx[i].pop(block);
      for (std::size_t k = 0; k < 1024; ++k) out[k] += block[k];
    }
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_MixBlock)->Arg(48000)->Arg(44100);
BENCHMARK(BM_PlainRingReads);
