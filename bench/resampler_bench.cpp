// Our sinc converter against libsoxr and libsamplerate on the same job: about one second of
// stereo input, interleaved in and out, in chunks of 1024 frames (and of 256, as the output
// graphs convert), one thread. 44.1 kHz to 48 kHz
// against every baseline, and the engine's other conversions against libsoxr's very high
// quality. Ratios are of CPU time. Each case also reports `reject_db`, its rejection of what
// must not pass, measured once outside the timing:
// - upsampling: a tone at 0.4 of the input rate, everything in the output but that tone
//   (images, aliases, rounding noise) against the tone;
// - downsampling: a tone between the two Nyquist frequencies, the output's level against it.

#include "audio/resample/multi_resampler.h"
#include "bench/ratio_reporter.h"

#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace {

using tavrin::audio::resample::MultiResampler;
using tavrin::audio::resample::MultiResamplerOut;
using tavrin::audio::resample::SincResampler;
namespace kernels = tavrin::audio::resample::kernels;

// Not free to change alone: program() writes frames as i * 2 and i * 2 + 1, reject_db() reads its
// samples the same way, and BM_OursPlanar lists exactly two plane pointers.
constexpr std::size_t CHANNELS = 2;
// Inputs are sized in whole multiples of this. The other chunk size in use, 256, divides it, so
// the converting loops, which stop before a partial chunk, drop nothing at either size.
constexpr std::size_t CHUNK = 1024;

// Integer division rounds down to whole chunks: 44100 gives 43 (44032 frames), 8000 gives 7 (7168
// frames). A rate below 1024 would give none.
std::size_t chunks_for(std::uint32_t rate) { return rate / CHUNK; }  // about one second

// Builds the timed input. The two channels differ, and the peaks stay within 0.5, well below full
// scale.
std::vector<float> program(std::uint32_t rate) {
  std::vector<float> x(CHUNK * chunks_for(rate) * CHANNELS);
  const double r = rate;
  for (std::size_t i = 0; i < x.size() / CHANNELS; ++i) {
    const double t = static_cast<double>(i) / r;
    // Since r * t is just i, the second tone is 0.2 cycles per frame at every rate, a period of
    // five frames: 8820 Hz at 44.1 kHz, 19200 Hz at 96 kHz. It stays below the output's Nyquist
    // frequency in each conversion listed in engine_rates().
    x[i * 2] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 0.2 * r * t));
    x[i * 2 + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return x;
}

// Interleaved stereo in, interleaved stereo out, in CHUNK-frame calls.
using Convert = std::function<std::vector<float>(const std::vector<float>&)>;

// Higher is better in both branches. `convert` has to start from a newly made converter, as the
// callers' lambdas do, so that nothing of the timed signal is left in its history. The rates must
// differ: with equal ones the tone would sit exactly on the Nyquist frequency, where this sine
// samples to practically zero.
double reject_db(std::uint32_t in_rate, std::uint32_t out_rate, const Convert& convert) {
  const bool up = out_rate > in_rate;
  // A quarter of the sum is the midpoint of the two Nyquist frequencies: for 48000 to 44100 it is
  // 23025 Hz, between 22050 and 24000. Going up, 0.4 of 44100 is 17640 Hz, which the output can
  // carry.
  const double hz = up ? 0.4 * in_rate : 0.25 * (in_rate + out_rate);
  // About two seconds, in whole chunks: 88200 / 1024 gives 86, so 88064 frames at 44.1 kHz. That
  // leaves plenty to measure after the quarter second skipped below.
  std::vector<float> in(CHUNK * (2 * in_rate / CHUNK) * CHANNELS);
  for (std::size_t f = 0; f < in.size() / CHANNELS; ++f)
    in[f * 2] = in[f * 2 + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / in_rate));
  const std::vector<float> out = convert(in);
  const std::size_t frames = out.size() / CHANNELS;
  const std::size_t skip = out_rate / 4;  // past both converters' start-up
  // Downsampling: the tone cannot exist at the output rate, so whatever comes out is leakage or
  // aliasing, and no fit is needed. Both channels carry the same tone, so the left one is enough.
  if (!up) {
    double sum = 0;
    for (std::size_t f = skip; f < frames; ++f)
      sum += static_cast<double>(out[f * 2]) * static_cast<double>(out[f * 2]);
    // 0.125 is the mean square of the input sine, 0.5 squared over 2. An output mean square of
    // 1.25e-9 is 1e-8 of it, which reads as 80 dB. The minus sign turns attenuation into a
    // positive figure, and an output of exact zeros gives infinity.
    return -10.0 * std::log10(sum / static_cast<double>(frames - skip) / 0.125);
  }
  // Least-squares fit of the tone; what remains is what should not be there.
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  // First pass: sums for fitting y = a sin(w) + b cos(w). With both a sine and a cosine, the
  // converter's constant delay and gain are absorbed by a and b instead of being counted as error.
  for (std::size_t f = skip; f < frames; ++f) {
    // The tone keeps its frequency in Hz, so its phase advances by hz / out_rate cycles per output
    // frame. The second pass must use the same formula, counted from the same frame 0, or a and b
    // would not apply to it.
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(f) / out_rate;
    const double s = std::sin(w), c = std::cos(w), y = static_cast<double>(out[f * 2]);
    ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
  }
  // The two-by-two normal equations solved by Cramer's rule. det is well away from zero because
  // the tone lies strictly between 0 and the Nyquist frequency and is summed over many periods.
  const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double tone = 0, rest = 0;
  // A second pass is needed because the residual can only be taken once a and b are known. The
  // level is that of the fitted tone, not the nominal 0.5, so a small gain error does not shift
  // the result.
  for (std::size_t f = skip; f < frames; ++f) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(f) / out_rate;
    const double m = a * std::sin(w) + b * std::cos(w), e = static_cast<double>(out[f * 2]) - m;
    tone += m * m, rest += e * e;
  }
  return 10.0 * std::log10(tone / rest);
}

// Call it after the timing loop, when the iteration count is final. Both frame counts are for one
// iteration. The throughput shown is therefore in input frames, while out_frames lets one check
// that the compared converters made about the same amount. Callers compute `reject` in the
// argument list, after the loop and so outside the timing; 0.0 stands for not measured.
void finish(benchmark::State& state, std::size_t frames_in, std::size_t frames_out, double reject) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames_in));
  state.counters["out_frames"] = static_cast<double>(frames_out);
  state.counters["reject_db"] = reject;
}

// Benchmark arguments are 64-bit signed integers; the converters take unsigned 32-bit rates.
std::uint32_t arg_rate(const benchmark::State& state, std::size_t i) {
  return static_cast<std::uint32_t>(state.range(i));
}

// Converts all of `in` with a converter of its own, for reject_db(). process_chunk() adds to the
// end of `out`, so the chunks join up in order. Nothing is flushed at the end: what the filter
// still holds is left out.
std::vector<float> ours_convert(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk,
                                const std::vector<float>& in) {
  auto r = MultiResampler::create(in_rate, out_rate, chunk, CHANNELS);
  std::vector<float> out;
  for (std::size_t at = 0; at + chunk * CHANNELS <= in.size(); at += chunk * CHANNELS)
    (void)r->process_chunk(std::span(in).subspan(at, chunk * CHANNELS), out);
  return out;
}

// The engine's fixed-input form (exact per-phase tables where the rates allow), in chunks of
// arg 2 frames (the output graphs' sources take 256).
void BM_Ours(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  const auto chunk = static_cast<std::size_t>(state.range(2));
  const auto input = program(in_rate);
  // The same audio whatever the chunk: 44032 frames are 43 calls of 1024 or 172 calls of 256.
  const std::size_t chunks = input.size() / CHANNELS / chunk;
  // Made once, outside the timing, and kept for all iterations: the loop measures steady
  // conversion, not construction, which BM_OursCreate times.
  auto r = MultiResampler::create(in_rate, out_rate, chunk, CHANNELS);
  std::vector<float> out;
  // Room for the largest output of every chunk, so that appending does not reallocate inside the
  // timing. clear() keeps this capacity from one iteration to the next.
  out.reserve(r->max_output_frames() * CHANNELS * chunks);
  for (auto _ : state) {
    out.clear();
    for (std::size_t c = 0; c < chunks; ++c)
      (void)r->process_chunk(std::span(input).subspan(c * chunk * CHANNELS, chunk * CHANNELS), out);
    benchmark::DoNotOptimize(out.data());
  }
  // `out` still holds the last iteration's output here, which gives the frames made in one pass.
  finish(state, chunk * chunks, out.size() / CHANNELS,
         reject_db(in_rate, out_rate, [&](const auto& in) { return ours_convert(in_rate, out_rate, chunk, in); }));
}

// The planar converter alone, on the interpolating path (arg 2 = 0) or the exact one (1), with
// each build of the inner loops (arg 3: 0 baseline, 1 AVX2).
void BM_OursPlanar(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  const bool exact = state.range(2) != 0;
  const auto isa = state.range(3) != 0 ? kernels::Isa::Avx2 : kernels::Isa::Baseline;
  // Checked before a converter is made, since running instructions the processor lacks would crash
  // the whole benchmark program. The case is reported as skipped with this message instead.
  if (!kernels::supported(isa)) return state.SkipWithError("the processor lacks this build's instructions");
  // Called once for the timed converter and again for the rejection measurement, so both use the
  // same path and the same build of the loops.
  const auto make = [&] {
    // The exact path needs the two integer rates; the interpolating one is given only their
    // quotient, 1.0884 for 44100 to 48000.
    auto r = exact ? SincResampler::create_for_rates(in_rate, out_rate, CHANNELS, CHUNK)
                   : SincResampler::create(static_cast<double>(out_rate) / in_rate, CHANNELS, CHUNK);
    r->use_isa(isa);
    return std::move(*r);
  };
  // Splits interleaved samples into one vector per channel. It runs outside the timing, so the
  // planar cases do not pay for it, whereas BM_Ours takes interleaved input directly.
  const auto planes = [](const std::vector<float>& interleaved) {
    std::vector<std::vector<float>> p(CHANNELS, std::vector<float>(interleaved.size() / CHANNELS));
    for (std::size_t f = 0; f < p[0].size(); ++f)
      for (std::size_t ch = 0; ch < CHANNELS; ++ch) p[ch][f] = interleaved[f * CHANNELS + ch];
    return p;
  };
  // One pass over the planar input. With `keep` null, as in the timing, the output is overwritten
  // chunk by chunk; otherwise it is interleaved again into `keep`, the layout reject_db() reads.
  // Returns the frames made per channel.
  const auto run = [&](SincResampler& r, const std::vector<std::vector<float>>& in, std::vector<float>* keep) {
    // The chunk's share of output, rounded down, plus a margin for calls that yield a few frames
    // more: 1024 * 48000 / 44100 is 1114, so 1130.
    const std::size_t room = CHUNK * out_rate / in_rate + 16;
    std::vector<std::vector<float>> out(CHANNELS, std::vector<float>(room));
    float* op[CHANNELS] = {out[0].data(), out[1].data()};
    std::size_t made = 0;
    for (std::size_t at = 0; at + CHUNK <= in[0].size(); at += CHUNK) {
      const float* ip[CHANNELS] = {in[0].data() + at, in[1].data() + at};
      // A failed call counts as zero frames, so failures show up as a low out_frames.
      const std::size_t n = r.process(ip, CHUNK, op, room).value_or(0);
      made += n;
      if (keep)
        for (std::size_t f = 0; f < n; ++f) keep->insert(keep->end(), {out[0][f], out[1][f]});
    }
    return made;
  };
  const auto input = planes(program(in_rate));
  auto r = make();
  std::size_t made = 0;
  for (auto _ : state) made = run(r, input, nullptr);
  finish(state, input[0].size(), made, reject_db(in_rate, out_rate, [&](const auto& in) {
           auto fresh = make();
           std::vector<float> out;
           run(fresh, planes(in), &out);
           return out;
         }));
}

// The opposite arrangement to BM_Ours: each call yields a fixed block and the amount of input
// varies.
void BM_OursFixedOutput(benchmark::State& state) {
  constexpr std::uint32_t IN_RATE = 44100, OUT_RATE = 48000;
  const auto input = program(IN_RATE);
  auto r = MultiResamplerOut::create(IN_RATE, OUT_RATE, CHUNK, CHANNELS);
  std::vector<float> out;
  out.reserve((chunks_for(IN_RATE) + 1) * CHUNK * CHANNELS);
  for (auto _ : state) {
    out.clear();
    std::size_t at = 0;
    for (std::size_t c = 0; c < 47; ++c) {  // 47 x 1024 frames: about one second out, as above
      // Has to be asked before every block, because the answer changes: 1024 frames out take 940.8
      // in on average, which can only be met by mixing whole counts.
      const std::size_t need = r->input_frames_next() * CHANNELS;
      // 47 blocks take about 44218 input frames and program() made 44032, so the read position
      // does go back to the start within a pass. The jump in the signal does not matter here, as
      // only time is measured.
      if (at + need > input.size()) at = 0;
      (void)r->process(std::span(input).subspan(at, need), out);
      at += need;
    }
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, CHUNK * chunks_for(IN_RATE), out.size() / CHANNELS, 0.0);
}

void BM_Samplerate(benchmark::State& state) {
  constexpr std::uint32_t IN_RATE = 44100, OUT_RATE = 48000;
  const auto input = program(IN_RATE);
  const int type = static_cast<int>(state.range(0));
  // One pass through libsamplerate in whole chunks, used for the timing with `keep` null and for
  // reject_db() with a vector to collect into.
  const auto convert = [&](SRC_STATE* src, const std::vector<float>& in, std::vector<float>* keep) {
    // Two chunks of room per call, against the roughly 1115 frames that 1024 become at this ratio.
    std::vector<float> out(CHUNK * 2 * CHANNELS);
    std::size_t produced = 0;
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= in.size(); at += CHUNK * CHANNELS) {
      // Zeroing the struct leaves end_of_input at 0, which tells the library that more input
      // follows. The converter can thus be carried on into the next pass.
      SRC_DATA d{};
      d.data_in = in.data() + at;
      d.input_frames = CHUNK;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size() / CHANNELS);
      // libsamplerate takes the ratio as output over input, the opposite of soxr's io ratio used
      // in SoxrDrifting.
      d.src_ratio = static_cast<double>(OUT_RATE) / IN_RATE;
      src_process(src, &d);
      produced += static_cast<std::size_t>(d.output_frames_gen);
      if (keep) keep->insert(keep->end(), out.begin(), out.begin() + d.output_frames_gen * static_cast<long>(CHANNELS));
    }
    return produced;
  };
  int err = 0;
  SRC_STATE* src = src_new(type, CHANNELS, &err);
  std::size_t produced = 0;
  for (auto _ : state) produced = convert(src, input, nullptr);
  src_delete(src);
  finish(state, CHUNK * chunks_for(IN_RATE), produced, reject_db(IN_RATE, OUT_RATE, [&](const auto& in) {
           // The timed converter is already deleted, and this one starts with empty history. It
           // must be released here, since the C handle does not free itself.
           SRC_STATE* fresh = src_new(type, CHANNELS, &err);
           std::vector<float> out;
           convert(fresh, in, &out);
           src_delete(fresh);
           return out;
         }));
}

// The stereo soxr converter for the throughput and creation cases. The caller owns the handle and
// must pass it to soxr_delete().
soxr_t soxr_make(std::uint32_t in_rate, std::uint32_t out_rate, unsigned long quality) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  // Replaces the passband edge that soxr_quality_spec() filled in, so it has to come after that
  // call. The scale has 1 at the Nyquist frequency.
  q.passband_end = 0.95;
  // One thread, to match our converter, which is driven from a single thread.
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  return soxr_create(in_rate, out_rate, CHANNELS, &err, &io, &q, &rt);
}

std::size_t soxr_run(soxr_t s, std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk,
                     const std::vector<float>& in, std::vector<float>* keep) {
  // The integer quotient plus two always leaves more than one chunk of slack over the true ratio,
  // for calls that release more than their share: 3 chunks for 44100 to 48000, 8 for 8000 to
  // 48000, 2 when downsampling.
  std::vector<float> out(chunk * (out_rate / in_rate + 2) * CHANNELS);
  std::size_t produced = 0;
  for (std::size_t at = 0; at + chunk * CHANNELS <= in.size(); at += chunk * CHANNELS) {
    std::size_t done_in = 0, done_out = 0;
    soxr_process(s, in.data() + at, chunk, &done_in, out.data(), out.size() / CHANNELS, &done_out);
    produced += done_out;
    if (keep) keep->insert(keep->end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done_out * CHANNELS));
  }
  return produced;
}

// Shared body of the stereo soxr cases. As in BM_Ours, one converter lives through all iterations
// and a new one serves the rejection measurement, here with the same quality and chunk.
void soxr_case(benchmark::State& state, std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk,
               unsigned long quality) {
  const auto input = program(in_rate);
  soxr_t s = soxr_make(in_rate, out_rate, quality);
  std::size_t produced = 0;
  for (auto _ : state) produced = soxr_run(s, in_rate, out_rate, chunk, input, nullptr);
  soxr_delete(s);
  finish(state, input.size() / CHANNELS, produced, reject_db(in_rate, out_rate, [&](const auto& in) {
           soxr_t fresh = soxr_make(in_rate, out_rate, quality);
           std::vector<float> out;
           soxr_run(fresh, in_rate, out_rate, chunk, in, &out);
           soxr_delete(fresh);
           return out;
         }));
}

std::size_t arg_chunk(const benchmark::State& state) { return static_cast<std::size_t>(state.range(2)); }
void BM_SoxrVHQ(benchmark::State& state) {
  soxr_case(state, arg_rate(state, 0), arg_rate(state, 1), arg_chunk(state), SOXR_VHQ);
}
void BM_SoxrHQ(benchmark::State& state) {
  soxr_case(state, arg_rate(state, 0), arg_rate(state, 1), arg_chunk(state), SOXR_HQ);
}

// One channel: the left of program(), in 1024-frame chunks, ours (fixed input, exact tables)
// against libsoxr VHQ.
std::vector<float> mono_program(std::uint32_t rate) {
  const auto stereo = program(rate);
  std::vector<float> mono(stereo.size() / 2);
  for (std::size_t f = 0; f < mono.size(); ++f) mono[f] = stereo[2 * f];
  return mono;
}

void BM_OursMono(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  const auto input = mono_program(in_rate);
  auto r = MultiResampler::create(in_rate, out_rate, CHUNK, 1);
  std::vector<float> out;
  // One channel, so frames and samples are the same number and no channel factor appears, here or
  // in the count given to finish().
  out.reserve(r->max_output_frames() * (input.size() / CHUNK + 1));
  for (auto _ : state) {
    out.clear();
    for (std::size_t at = 0; at + CHUNK <= input.size(); at += CHUNK)
      (void)r->process_chunk(std::span(input).subspan(at, CHUNK), out);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, input.size(), out.size(), 0.0);
}

void BM_SoxrVHQMono(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  const auto input = mono_program(in_rate);
  soxr_error_t err = nullptr;
  // With one channel the interleaved format is plain consecutive samples. The settings repeat
  // those of soxr_make(), which is fixed at CHANNELS, and must be kept the same for the stereo and
  // mono cases to be comparable.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  q.passband_end = 0.95;
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(in_rate, out_rate, 1, &err, &io, &q, &rt);
  std::vector<float> out(CHUNK * (out_rate / in_rate + 2));
  std::size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    for (std::size_t at = 0; at + CHUNK <= input.size(); at += CHUNK) {
      std::size_t done_in = 0, done_out = 0;
      soxr_process(s, input.data() + at, CHUNK, &done_in, out.data(), out.size(), &done_out);
      produced += done_out;
    }
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(s);
  finish(state, input.size(), produced, 0.0);
}

// The network receivers' form: one channel at a ratio that drifts around 1 (the sender's clock
// against ours), set before each 256-frame output block, against libsoxr's variable-rate mode
// doing the same. `sinad_db`: a 1 kHz tone at a steady ratio of 1.0001, what is not the tone
// against the tone.
constexpr std::size_t DRIFT_BLOCK = 256;
// Rounds down to 187 blocks, 47872 frames.
constexpr std::size_t DRIFT_BLOCKS = 48000 / DRIFT_BLOCK;  // about one second out

// Swings by 200 parts per million, with a period of about 251 blocks. One pass of 187 blocks rises
// to 1.0002 near block 63, falls back through 1 and ends near 0.9998, so ratios on both sides of 1
// are covered.
double drift(std::size_t block) { return 1.0 + 2e-4 * std::sin(static_cast<double>(block) / 40.0); }

std::vector<float> drift_tone(std::size_t frames) {
  std::vector<float> x(frames);
  for (std::size_t f = 0; f < frames; ++f)
    x[f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0));
  return x;
}

// A tone of `cycles_per_frame` fitted to `y` past its start; the rest against the tone.
double tone_sinad_db(const std::vector<float>& y, double cycles_per_frame, std::size_t skip) {
  // The same two-pass fit as in reject_db(), but with the frequency given per output frame. It
  // must be exact: phase is counted from frame 0, and a slightly wrong frequency slides away from
  // the signal and is counted as noise.
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t f = skip; f < y.size(); ++f) {
    const double w = 2 * std::numbers::pi * cycles_per_frame * static_cast<double>(f);
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, ys += static_cast<double>(y[f]) * s, yc += static_cast<double>(y[f]) * c;
  }
  const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double tone = 0, rest = 0;
  for (std::size_t f = skip; f < y.size(); ++f) {
    const double w = 2 * std::numbers::pi * cycles_per_frame * static_cast<double>(f);
    const double m = a * std::sin(w) + b * std::cos(w), e = static_cast<double>(y[f]) - m;
    tone += m * m, rest += e * e;
  }
  return 10.0 * std::log10(tone / rest);
}

// Output blocks of DRIFT_BLOCK frames from `input` at `relative(block)`; the frames produced.
template <typename Block>
std::vector<float> drift_run(std::size_t blocks, const Block& block) {
  // Sized in advance because the block functions write through out.data() and do not resize it.
  // Each call overwrites the whole block, which is then copied to the end of `all`.
  std::vector<float> out(DRIFT_BLOCK);
  std::vector<float> all;
  for (std::size_t b = 0; b < blocks; ++b) {
    block(b, out);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// Our converter with its read position in a looping input. Both carry over between calls, so
// successive blocks join into one continuous output.
struct OursDrifting {
  // One channel at a base ratio of 1. The last argument is twice the block, since the input for
  // 256 frames can exceed 256: at 0.9998 it averages 256.05.
  SincResampler r = *SincResampler::create(1.0, 1, 2 * DRIFT_BLOCK);
  std::size_t at = 0;
  void block(const std::vector<float>& input, double relative, std::vector<float>& out) {
    (void)r.set_ratio_relative(relative);
    // Must follow the ratio change, as the amount of input depends on the ratio, and must precede
    // process(), which is handed exactly this many frames.
    const std::size_t need = r.input_frames_needed(DRIFT_BLOCK);
    // Starts the tone over when the rest is too short. The phase jumps there, which is harmless in
    // the timing but would count as error in a fitted run.
    if (at + need > input.size()) at = 0;
    const float* in = input.data() + at;
    float* o = out.data();
    (void)r.process(std::span(&in, 1), need, std::span(&o, 1), DRIFT_BLOCK);
    at += need;
  }
};

// soxr's counterpart of OursDrifting, with the same block() interface. It owns the handle, so
// copying is deleted: two copies would free the same converter.
struct SoxrDrifting {
  soxr_t s = nullptr;
  std::size_t at = 0;
  SoxrDrifting() {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, SOXR_VR);
    q.passband_end = 0.95;
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // In variable-rate mode the two rates passed here set the largest input-to-output ratio that
    // may be asked for later. 1.05 is well above the 1.0002 that drift() reaches.
    s = soxr_create(MAX_RELATIVE, 1.0, 1, &err, &io, &q, &rt);
  }
  ~SoxrDrifting() { soxr_delete(s); }
  SoxrDrifting(const SoxrDrifting&) = delete;
  SoxrDrifting& operator=(const SoxrDrifting&) = delete;
  static constexpr double MAX_RELATIVE = 1.05;
  // soxr takes input in; out comes as it is ready: fed in small steps until a block is full.
  void block(const std::vector<float>& input, double relative, std::vector<float>& out) {
    // `relative` is output over input and soxr wants input over output, hence the reciprocal. The
    // final 0 is the slew length: the new ratio applies at once, not gradually.
    soxr_set_io_ratio(s, 1.0 / relative, 0);
    std::size_t filled = 0;
    while (filled < DRIFT_BLOCK) {
      if (at + 64 > input.size()) at = 0;
      std::size_t done_in = 0, done_out = 0;
      // Only the unfilled part of the block is offered as room, so soxr may stop before taking all
      // 64 frames. Advancing by done_in offers the rest again in the next round and loses no
      // input.
      soxr_process(s, input.data() + at, 64, &done_in, out.data() + filled, DRIFT_BLOCK - filled, &done_out);
      at += done_in;
      filled += done_out;
    }
  }
};

void BM_OursDriftingMono(benchmark::State& state) {
  // Two seconds at 48 kHz. The steady run below makes 95744 frames, which use about 95734 of
  // input.
  const auto input = drift_tone(96000);
  OursDrifting ours;
  std::vector<float> out(DRIFT_BLOCK);
  for (auto _ : state) {
    for (std::size_t b = 0; b < DRIFT_BLOCKS; ++b) {
      ours.block(input, drift(b), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // A second converter, which has never seen the drifting ratio, so the fit measures a constant
  // ratio from a clean start.
  OursDrifting steady;
  const auto y =
      drift_run(2 * DRIFT_BLOCKS, [&](std::size_t, std::vector<float>& o) { steady.block(input, 1.0001, o); });
  finish(state, DRIFT_BLOCKS * DRIFT_BLOCK, DRIFT_BLOCKS * DRIFT_BLOCK, 0.0);
  // At 1.0001 a period is stretched from 48 to 48.0048 output frames, hence the division. Without
  // it the phase would slip by about 0.2 cycles over the run and swamp the real error. The first
  // 4800 frames, a tenth of a second, are skipped as start-up.
  state.counters["sinad_db"] = tone_sinad_db(y, 1000.0 / 48000.0 / 1.0001, 4800);
}

void BM_SoxrVRMono(benchmark::State& state) {
  const auto input = drift_tone(96000);
  SoxrDrifting theirs;
  std::vector<float> out(DRIFT_BLOCK);
  for (auto _ : state) {
    for (std::size_t b = 0; b < DRIFT_BLOCKS; ++b) {
      theirs.block(input, drift(b), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  SoxrDrifting steady;
  const auto y =
      drift_run(2 * DRIFT_BLOCKS, [&](std::size_t, std::vector<float>& o) { steady.block(input, 1.0001, o); });
  finish(state, DRIFT_BLOCKS * DRIFT_BLOCK, DRIFT_BLOCKS * DRIFT_BLOCK, 0.0);
  state.counters["sinad_db"] = tone_sinad_db(y, 1000.0 / 48000.0 / 1.0001, 4800);
}

// Creating a converter, as a graph compile does for each source at another rate, with another
// converter for the same rates alive meanwhile (the running graph's), against soxr_create.
void BM_OursCreate(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  // Never used for converting: it only has to stay alive until the loop ends.
  auto running = MultiResampler::create(in_rate, out_rate, 256, CHANNELS);
  for (auto _ : state) {
    auto r = MultiResampler::create(in_rate, out_rate, 256, CHANNELS);
    benchmark::DoNotOptimize(&r);
  }
}

// The same after the running converter has gone: the tables must outlive it.
void BM_OursCreateAlone(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  for (auto _ : state) {
    // Nothing in this function holds another converter, and each one is destroyed at the end of
    // its iteration, so the destructor is timed too.
    auto r = MultiResampler::create(in_rate, out_rate, 256, CHANNELS);
    benchmark::DoNotOptimize(&r);
  }
}

void BM_SoxrCreate(benchmark::State& state) {
  const std::uint32_t in_rate = arg_rate(state, 0), out_rate = arg_rate(state, 1);
  for (auto _ : state) {
    soxr_t s = soxr_make(in_rate, out_rate, SOXR_VHQ);
    benchmark::DoNotOptimize(s);
    // Deleting inside the loop matches our cases, whose converter is also destroyed within each
    // iteration.
    soxr_delete(s);
  }
}

// Applied to both BM_Ours and BM_SoxrVHQ, so that each of our cases has a soxr case with the same
// argument suffix to be set against.
void engine_rates(benchmark::internal::Benchmark* b) {
  for (const auto& [in, out] :
       std::vector<std::pair<int, int>>{{44100, 48000}, {48000, 44100}, {96000, 48000}, {22050, 48000}, {8000, 48000}})
    b->Args({in, out, 1024});
  b->Args({44100, 48000, 256});
}

BENCHMARK(BM_Ours)->Apply(engine_rates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrVHQ)->Apply(engine_rates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrHQ)->Args({44100, 48000, 1024})->Unit(benchmark::kMillisecond);
// Both paths with both builds of the loops. main() names these four one by one, so a change here
// needs one there.
BENCHMARK(BM_OursPlanar)
    ->Args({44100, 48000, 0, 0})
    ->Args({44100, 48000, 0, 1})
    ->Args({44100, 48000, 1, 0})
    ->Args({44100, 48000, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursFixedOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursMono)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrVHQMono)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDriftingMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrVRMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursCreate)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursCreateAlone)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoxrCreate)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMicrosecond);
// The two enumerators have the values 0 and 1, which become the suffixes in the names main() uses.
BENCHMARK(BM_Samplerate)->Arg(SRC_SINC_BEST_QUALITY)->Arg(SRC_SINC_MEDIUM_QUALITY)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // BM_Ours at each rate pair against libsoxr VHQ at the same pair; 44.1 -> 48 kHz also against
  // the other baselines, named whole since their arguments differ.
  const std::string ours = "BM_Ours/44100/48000/1024";
  // Names are a function name plus its arguments in the order of Args(). They have to follow the
  // registrations above when a function is renamed or an argument added.
  return tavrin::bench::run_with_ratios(argc, argv,
                                        {{"BM_Ours", "BM_SoxrVHQ"},
                                         {ours, "BM_SoxrHQ/44100/48000/1024"},
                                         {ours, "BM_Samplerate/0"},  // SRC_SINC_BEST_QUALITY
                                         {ours, "BM_Samplerate/1"},  // SRC_SINC_MEDIUM_QUALITY
                                         {"BM_OursPlanar/44100/48000/0/0", "BM_SoxrVHQ/44100/48000/1024"},
                                         {"BM_OursPlanar/44100/48000/0/1", "BM_SoxrVHQ/44100/48000/1024"},
                                         {"BM_OursPlanar/44100/48000/1/0", "BM_SoxrVHQ/44100/48000/1024"},
                                         {"BM_OursPlanar/44100/48000/1/1", "BM_SoxrVHQ/44100/48000/1024"},
                                         {"BM_OursFixedOutput", "BM_SoxrVHQ/44100/48000/1024"},
                                         {"BM_OursMono", "BM_SoxrVHQMono"},
                                         {"BM_OursDriftingMono", "BM_SoxrVRMono"},
                                         {"BM_OursCreate", "BM_SoxrCreate"},
                                         {"BM_OursCreateAlone", "BM_SoxrCreate"}},
                                        true);
}
