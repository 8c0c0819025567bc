// Encoder throughput: each iteration records one second of 48 kHz audio in blocks of 1024
// frames, as the recorder worker does, into a real file. "x_realtime" is seconds of audio
// encoded per second of wall time; the ratios compare each format with plain f32 WAV.

#include "audio/encoders/build_encoder.h"
#include "bench/ratio_reporter.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tavrin::audio::graph::RecordingFormat;
namespace graph = tavrin::audio::graph;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BLOCK_FRAMES = 1024;
// 47 blocks of 1024 frames are 48128 frames, or 1.0027 s at 48 kHz; the rate below is computed
// from this exact length, not from a round second.
constexpr std::size_t BLOCKS = 47;  // about one second
// Bounds the file's growth: 30 iterations of stereo f32 come to about 11.5 MB of samples before a
// new file is started.
constexpr std::int64_t ITERATIONS_PER_FILE = 30;

// Music-like test signal: two tones and a little noise per channel.
std::vector<float> program(std::uint16_t channels) {
  std::vector<float> x(BLOCK_FRAMES * BLOCKS * channels);
  // The fixed seed makes the signal repeatable, so formats with the same channel count encode
  // identical samples.
  std::uint32_t noise = 1;
  for (std::size_t f = 0; f < BLOCK_FRAMES * BLOCKS; ++f) {
    const double t = static_cast<double>(f) / RATE;
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Advances once per sample, not per frame, so each channel gets different noise; the
      // unsigned arithmetic wraps modulo 2^32.
      noise = noise * 1664525u + 1013904223u;
      // The low tone rises by 110 Hz per channel (220, 330, ...), while the 5 kHz tone is common
      // to all. The shifted noise spans 0 to 2^24-1, which maps to [-1, 1). The amplitudes add up
      // to at most 0.41, so nothing clips.
      x[f * channels + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * t) +
                                               0.1 * std::sin(2 * std::numbers::pi * 5000 * t) +
                                               0.01 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0));
    }
  }
  return x;
}

void run(benchmark::State& state, const RecordingFormat& format, std::uint16_t channels) {
  // Built once, before the timed loop; every iteration encodes this same second again.
  const auto input = program(channels);
  // The process id keeps benchmark processes running at the same time from writing to one file.
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("tavrin-encoders-bench-{}.{}", ::getpid(), graph::kind_tag(format));
  // Deletes any earlier file before building the encoder. On failure it marks the benchmark as
  // skipped with the encoder's message and returns null, so callers need only test the pointer.
  auto open = [&] {
    std::filesystem::remove(path);
    auto rec = tavrin::audio::encoders::build_encoder(path.string(), RATE, channels, format);
    if (!rec) state.SkipWithError(rec.error().display().c_str());
    return rec ? std::move(*rec) : nullptr;
  };
  auto rec = open();
  if (!rec) return;
  std::int64_t in_file = 0;
  const std::size_t block = BLOCK_FRAMES * channels;
  for (auto _ : state) {
    // Compares the old count: iterations 1 to 30 see 0 to 29, and the 31st sees 30 and changes
    // file.
    if (in_file++ == ITERATIONS_PER_FILE) {
      // Finalizing the full file and opening the next stay out of the measured time.
      state.PauseTiming();
      (void)rec->finalize();
      // The old encoder is still held while open() deletes its path and builds the next one, so it
      // has to be finalized first.
      rec = open();
      // One, not zero, because the current iteration is about to write its second into the new
      // file.
      in_file = 1;
      state.ResumeTiming();
      if (!rec) return;
    }
    for (std::size_t b = 0; b < BLOCKS; ++b) {
      // In stereo a block is 2048 samples; the last one starts at 94208 and ends at 96256, exactly
      // the size of the input.
      if (!rec->write_interleaved(std::span(input).subspan(b * block, block))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    (void)rec->flush();  // the worker flushes every two seconds; once a second here
  }
  (void)rec->finalize();
  std::filesystem::remove(path);
  const double seconds = static_cast<double>(BLOCK_FRAMES * BLOCKS) / RATE;
  // kIsRate divides the audio seconds by the measured time, which is CPU time unless a
  // registration asks for UseRealTime; 100 iterations in 0.5 s give about 200.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Items are frames, whatever the channel count.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK_FRAMES * BLOCKS));
}

using D = graph::FlacBitDepth;
using C = graph::FlacCompression;
using A = graph::OpusApplication;

void BM_WavF32(benchmark::State& s) { run(s, {RecordingFormat::Wav{graph::WavBitDepth::F32}}, 2); }
void BM_WavI24(benchmark::State& s) { run(s, {RecordingFormat::Wav{graph::WavBitDepth::I24}}, 2); }
void BM_AiffI16(benchmark::State& s) { run(s, {RecordingFormat::Aiff{graph::AiffBitDepth::I16}}, 2); }
void BM_FlacI16Fast(benchmark::State& s) { run(s, {RecordingFormat::Flac{D::I16, C::Fast}}, 2); }
void BM_FlacI24Default(benchmark::State& s) { run(s, {RecordingFormat::Flac{D::I24, C::Default}}, 2); }
void BM_FlacI24Best(benchmark::State& s) { run(s, {RecordingFormat::Flac{D::I24, C::Best}}, 2); }
// Eight channels carry four times the samples of the stereo baseline, which lowers this ratio
// apart from the codec's own cost.
void BM_FlacI24Best8ch(benchmark::State& s) { run(s, {RecordingFormat::Flac{D::I24, C::Best}}, 8); }
void BM_Mp3Mono128(benchmark::State& s) { run(s, {RecordingFormat::Mp3{128}}, 1); }
void BM_Mp3Stereo192(benchmark::State& s) { run(s, {RecordingFormat::Mp3{192}}, 2); }
void BM_Mp3Stereo320(benchmark::State& s) { run(s, {RecordingFormat::Mp3{320}}, 2); }
// The Opus rate is given as 64000 where the MP3 cases pass 128, so the two fields differ in scale.
void BM_OpusVoipMono64k(benchmark::State& s) { run(s, {RecordingFormat::Opus{64000, A::Voip}}, 1); }
void BM_OpusAudioStereo128k(benchmark::State& s) { run(s, {RecordingFormat::Opus{128000, A::Audio}}, 2); }
void BM_OpusLowDelayStereo96k(benchmark::State& s) { run(s, {RecordingFormat::Opus{96000, A::LowDelay}}, 2); }

BENCHMARK(BM_WavF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavI24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AiffI16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacI16Fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacI24Default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacI24Best)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacI24Best8ch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Mono128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Stereo192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Stereo320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusVoipMono64k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusAudioStereo128k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusLowDelayStereo96k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags it recognizes from argv, so whatever the next check finds is unknown.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::pair<std::string, std::string>> pairs;
  // These strings must match the registered names; a new benchmark needs an entry here to be
  // paired with the WAV baseline.
  for (const char* name : {"BM_WavI24", "BM_AiffI16", "BM_FlacI16Fast", "BM_FlacI24Default", "BM_FlacI24Best",
                           "BM_FlacI24Best8ch", "BM_Mp3Mono128", "BM_Mp3Stereo192", "BM_Mp3Stereo320",
                           "BM_OpusVoipMono64k", "BM_OpusAudioStereo128k", "BM_OpusLowDelayStereo96k"})
    pairs.emplace_back(name, "BM_WavF32");
  tavrin::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
