// Network codec cost per 20 ms frame of mono 48 kHz audio: Opus encode and decode at the
// default LAN bit rate, and the PCM forms, against a plain copy of the same samples.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/netaudio/codec/channel_decoder.h"
#include "audio/netaudio/codec/channel_encoder.h"

namespace {

using tavrin::audio::graph::NetCodec;
using namespace tavrin::audio::netaudio::codec;

// The two amplitudes add up to at most 0.4, so the signal never clips.
std::vector<float> program(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000;
    x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return x;
}

void BM_Encode(benchmark::State& state) {
  const auto format = static_cast<NetCodec>(state.range(0));
  ChannelEncoder enc(format, 128000, 2049);
  const auto x = program(48000);
  std::size_t at = 0, bytes = 0;
  for (auto _ : state) {
    // 960 samples are 20 ms at 48 kHz. The callback only adds up sizes, so no packet copying
    // enters the encode time.
    enc.push(std::span(x).subspan(at, 960), [&](std::span<const std::uint8_t> p) { bytes += p.size(); });
    // Wraps at 47040, after 49 frames: the last start is 46080, so the subspan always fits in x.
    at = (at + 960) % (x.size() - 960);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetLabel("per 20 ms frame");
}

void BM_Decode(benchmark::State& state) {
  const auto format = static_cast<NetCodec>(state.range(0));
  ChannelEncoder enc(format, 128000, 2049);
  std::vector<std::vector<std::uint8_t>> packets;
  // Encoding happens before timing. Packets are copied because the spans need not outlive the
  // callback.
  enc.push(program(48000), [&](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); });
  ChannelDecoder dec;
  std::vector<float> out;
  out.reserve(4096);
  // Packets that make up 20 ms: a format with 240 samples per packet would need 4. This keeps
  // formats comparable per frame.
  const std::size_t per_frame = 960 / frame_samples(format);
  std::size_t k = 0;
  for (auto _ : state) {
    out.clear();
    // k carries over between iterations and wraps to the first packet, while the decoder keeps its
    // state across the wrap.
    for (std::size_t i = 0; i < per_frame; ++i, k = (k + 1) % packets.size()) dec.decode(format, packets[k], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("per 20 ms frame");
}

void BM_CopyBaseline(benchmark::State& state) {
  const auto x = program(960);
  std::vector<float> y(960);
  for (auto _ : state) {
    std::memcpy(y.data(), x.data(), x.size() * sizeof(float));
    benchmark::DoNotOptimize(y.data());
  }
}

}  // namespace

// The arguments are cast straight to NetCodec, so they depend on its enumerator values.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_CopyBaseline);
