// Our sinc converter against libsamplerate and libsoxr on the same job: one second of stereo
// 44.1 kHz audio to 48 kHz in chunks of 1024 frames, interleaved in and out, one thread.

#include "audio/resample/multi_resampler.h"
#include "bench/ratio_reporter.h"

#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr std::uint32_t IN_RATE = 44100;
constexpr std::uint32_t OUT_RATE = 48000;
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t CHUNK = 1024;
constexpr std::size_t CHUNKS = IN_RATE / CHUNK;  // about one second per iteration

std::vector<float> program() {
  std::vector<float> x(CHUNK * CHUNKS * CHANNELS);
  for (std::size_t i = 0; i < x.size() / CHANNELS; ++i) {
    const double t = static_cast<double>(i) / IN_RATE;
    x[i * 2] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) + 0.1 * std::sin(2 * std::numbers::pi * 9000 * t));
    x[i * 2 + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return x;
}

void finish(benchmark::State& state, std::size_t frames_out) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK * CHUNKS));
  state.counters["out_frames"] = static_cast<double>(frames_out);
}

void BM_Ours(benchmark::State& state) {
  const auto input = program();
  auto r = tavrin::audio::resample::MultiResampler::create(IN_RATE, OUT_RATE, CHUNK, CHANNELS);
  std::vector<float> out;
  out.reserve(r->max_output_frames() * CHANNELS * CHUNKS);
  for (auto _ : state) {
    out.clear();
    for (std::size_t c = 0; c < CHUNKS; ++c)
      (void)r->process_chunk(std::span(input).subspan(c * CHUNK * CHANNELS, CHUNK * CHANNELS), out);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, out.size() / CHANNELS);
}

void BM_OursFixedOutput(benchmark::State& state) {
  const auto input = program();
  auto r = tavrin::audio::resample::MultiResamplerOut::create(IN_RATE, OUT_RATE, CHUNK, CHANNELS);
  std::vector<float> out;
  out.reserve((CHUNKS + 1) * CHUNK * CHANNELS);
  for (auto _ : state) {
    out.clear();
    std::size_t at = 0;
    for (std::size_t c = 0; c < 47; ++c) {  // 47 x 1024 frames: about one second out, as above
      const std::size_t need = r->input_frames_next() * CHANNELS;
      if (at + need > input.size()) at = 0;
      (void)r->process(std::span(input).subspan(at, need), out);
      at += need;
    }
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, out.size() / CHANNELS);
}

void BM_Samplerate(benchmark::State& state) {
  const auto input = program();
  int err = 0;
  SRC_STATE* src = src_new(static_cast<int>(state.range(0)), CHANNELS, &err);
  std::vector<float> out(CHUNK * 2 * CHANNELS);
  std::size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    for (std::size_t c = 0; c < CHUNKS; ++c) {
      SRC_DATA d{};
      d.data_in = input.data() + c * CHUNK * CHANNELS;
      d.input_frames = CHUNK;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size() / CHANNELS);
      d.src_ratio = static_cast<double>(OUT_RATE) / IN_RATE;
      src_process(src, &d);
      produced += static_cast<std::size_t>(d.output_frames_gen);
    }
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(src);
  finish(state, produced);
}

void BM_Soxr(benchmark::State& state) {
  const auto input = program();
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
  q.passband_end = 0.95;
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(IN_RATE, OUT_RATE, CHANNELS, &err, &io, &q, &rt);
  std::vector<float> out(CHUNK * 2 * CHANNELS);
  std::size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    for (std::size_t c = 0; c < CHUNKS; ++c) {
      std::size_t done_in = 0, done_out = 0;
      soxr_process(s, input.data() + c * CHUNK * CHANNELS, CHUNK, &done_in, out.data(), out.size() / CHANNELS,
                   &done_out);
      produced += done_out;
    }
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(s);
  finish(state, produced);
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursFixedOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Samplerate)->Arg(SRC_SINC_BEST_QUALITY)->Arg(SRC_SINC_MEDIUM_QUALITY)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Ours against each baseline: the argument suffixes differ, so name every pair whole.
  return tavrin::bench::run_with_ratios(argc, argv,
                                        {{"BM_Ours", "BM_Samplerate/0"},   // SRC_SINC_BEST_QUALITY
                                         {"BM_Ours", "BM_Samplerate/1"},   // SRC_SINC_MEDIUM_QUALITY
                                         {"BM_Ours", "BM_Soxr/4"},         // SOXR_HQ
                                         {"BM_Ours", "BM_Soxr/6"},         // SOXR_VHQ
                                         {"BM_OursFixedOutput", "BM_Samplerate/0"}});
}
