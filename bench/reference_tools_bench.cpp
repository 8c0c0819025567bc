// The effects and the FLAC recorder against the tools people would otherwise use for the same job,
// in one run: ffmpeg's filters, sox's effects and the flac command line on the same 60 s of
// stereo programme at 48 kHz. Each round times every figure once, ours and the reference one
// after the other (the order turning each round), so both see the same load; pin the run with
// taskset to compare on fixed cores:
//   taskset -c 2,3 build/bench/reference_tools_bench [--rounds N] [--seconds S] [--only TEXT]
//
// Ours: the CPU time of this process processing the programme in 1024-frame blocks. A filter or
// effect of ffmpeg or sox: the CPU time (user and system) of the tool running it, less that of
// the same command without it (reading, converting and discarding the samples), so that only
// the filter is counted; ffmpeg reads doubles, the format of the filters measured, and runs one
// thread. The flac command line: its whole CPU time, reading the raw integers included, against
// ours converting the floats, encoding and writing the file.
// Printed: the median of each side over the rounds and their ratio (below 1: ours is cheaper).

#include "audio/effects/compressor.h"
#include "audio/effects/de_esser.h"
#include "audio/effects/effect.h"
#include "audio/effects/eq.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/limiter.h"
#include "audio/effects/noise_gate.h"
#include "audio/effects/reverb.h"
#include "audio/effects/runtime_effect.h"
#include "audio/encoders/build_encoder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to the spawned tools so that they run in this process's environment.
extern char** environ;

namespace {

using namespace tavrin::audio;
using namespace tavrin::audio::effects;

// The ffmpeg, sox and flac commands below spell out 48000 themselves, so a change here has to be
// made there too.
constexpr std::uint32_t RATE = 48000;

// Sums the CPU time of all threads of this process, so work an effect or encoder did on a helper
// thread would count too. Child processes are not included; they are measured through wait4.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of a child running `argv`, or nothing when it could not run or failed.
std::optional<double> child_cpu_seconds(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in `argv`, which must stay alive until the spawn; the list
  // ends in a null pointer, as exec-style calls require.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output go to /dev/null so that a tool neither waits for the terminal nor mixes text
  // into the results. Standard error is left alone, so a tool's own message is still seen when it
  // fails.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks the tool up in PATH. The result is an error number, not -1 with errno. A missing program
  // may show up here or as a failing exit status below; both give nothing.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, where getrusage would add up all children waited
  // for so far. A tool killed by a signal or leaving with a nonzero status gives no figure, as its
  // time would cover only part of the job.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Speech-like programme: a 300 Hz body with harmonics, sibilant 6-9 kHz bursts, a little noise,
// and a level that jumps every quarter second so that the dynamics keep working.
std::vector<float> programme(std::size_t frames) {
  std::vector<float> x(frames * 2);
  // A fixed seed, so every run of the bench works on the same samples.
  std::uint32_t noise = 1;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / RATE;
    const std::size_t quarter = f / (RATE / 4);
    // Levels repeat every 3 quarters and bursts every 4, so the whole pattern takes 12 quarters,
    // or 3 s. Bursts fall on quarters 1, 5 and 9, where the level is 0.3, 0.05 and 1.0, so
    // sibilance is met at each loudness.
    const double level = (quarter % 3 == 0) ? 1.0 : (quarter % 3 == 1 ? 0.3 : 0.05);
    const bool burst = quarter % 4 == 1;
    for (int c = 0; c < 2; ++c) {
      // A linear congruential generator that relies on unsigned wrap-around. Both channels draw
      // from the one state, so their noise differs.
      noise = noise * 1664525u + 1013904223u;
      // Uses the upper 24 bits, as the low bits of such a generator are the least random, and maps
      // them to -1 up to just below 1: 0 gives -1.0 and 8388608 gives 0.0.
      const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
      double v = 0.35 * std::sin(2 * std::numbers::pi * (300.0 + 20 * c) * t) +
                 0.15 * std::sin(2 * std::numbers::pi * 900.0 * t) + 0.01 * white;
      if (burst) v += 0.25 * std::sin(2 * std::numbers::pi * (6500.0 + 2000.0 * std::sin(3 * t)) * t);
      // The amplitudes add up to at most 0.35 + 0.15 + 0.01 + 0.25 = 0.76, so the programme stays
      // below full scale and the integer files are not clipped.
      x[2 * f + static_cast<std::size_t>(c)] = static_cast<float>(level * v);
    }
  }
  return x;
}

template <typename T>
void write_raw(const std::filesystem::path& path, const std::vector<T>& data) {
  // Writes the values as they lie in memory, with no header. The ffmpeg command reads them as
  // f64le, so this suits a little-endian machine.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

void write_integers(const std::filesystem::path& path, const std::vector<float>& x, int bits) {
  std::ofstream out(path, std::ios::binary);
  // The scale is the largest positive value of the format, so -1.0 becomes -32767 at 16 bits and
  // the lowest code goes unused. Widths other than 24 take the 16-bit scale.
  const double scale = bits == 24 ? 8388607.0 : 32767.0;
  for (const float v : x) {
    const auto i = static_cast<std::int32_t>(std::lround(std::clamp<double>(v, -1.0, 1.0) * scale));
    // Low byte first, as the flac command is told; at 16 bits only the first two are written. For
    // example, 0.5 gives 16383.5, rounded to 16384 or 0x4000, stored as 00 40.
    const char bytes[3] = {static_cast<char>(i), static_cast<char>(i >> 8), static_cast<char>(i >> 16)};
    out.write(bytes, bits / 8);
  }
}

// One line of the final table. `ours` returns the CPU time of a full pass over the programme and
// is called once per round, so it has to start from fresh state each time. An empty `without`
// means the tool's whole CPU time is counted.
struct Figure {
  std::string name;
  std::function<double()> ours;        // CPU seconds
  std::vector<std::string> reference;  // the tool doing the job
  std::vector<std::string> without;    // the same command without the job, or empty
};

struct Times {
  std::vector<double> ours, reference;
};

// Sorts its own copy, so the caller's samples keep their round order. An even count gives the mean
// of the middle two, so 4, 1, 3, 2 yields 2.5; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0.0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int seconds = 60;
  std::string only;
  // Arguments are read in pairs of flag and value. An unknown flag prints the usage and ends with
  // status 2 before any file is written.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (flag == "--only")
      only = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }

  // The process id keeps two benches running at once out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tavrin-reference-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Rounds down to whole blocks, so that our block loops and the tools process exactly the same
  // samples. With 60 s, 2880000 frames make 2812 full blocks, or 2879488 frames. The division has
  // to come before the last multiplication.
  const std::size_t frames = static_cast<std::size_t>(seconds) * RATE / BLOCK_FRAMES * BLOCK_FRAMES;
  const std::vector<float> signal = programme(frames);
  // The same signal in each tool's input format: 32-bit floats for sox, doubles for ffmpeg,
  // integers for flac.
  write_raw(dir / "in.f32", signal);
  write_raw(dir / "in.f64", std::vector<double>(signal.begin(), signal.end()));
  write_integers(dir / "in.s24", signal, 24);
  write_integers(dir / "in.s16", signal, 16);

  // One effect over the programme, block by block, as the output worker runs it.
  auto effect_run = [&signal](std::function<RuntimeEffect()> make) {
    // The signal is captured by reference and must outlive the figures, while `make` is copied
    // because the parameter is gone once the lambda has been returned.
    return [&signal, make] {
      // The effect is built anew on every call, so no round inherits the state of the last one,
      // and before the clock starts, so construction is not counted.
      RuntimeEffect effect = make();
      std::vector<float> block(STEREO_BLOCK_SAMPLES);
      float sink = 0.0f;
      const double start = process_cpu_seconds();
      for (std::size_t at = 0; at + STEREO_BLOCK_SAMPLES <= signal.size(); at += STEREO_BLOCK_SAMPLES) {
        // The effect works in place, so each block is copied out first to keep the signal intact
        // for later rounds and figures. The copy is inside the timed span and counts towards our
        // side.
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(at), STEREO_BLOCK_SAMPLES, block.begin());
        effect.process_with_sidechain(block, std::nullopt);
        // `at` is a multiple of the block size, so this reads the first sample of each block,
        // which is enough to make the output used.
        sink += block[at % STEREO_BLOCK_SAMPLES];
      }
      const double spent = process_cpu_seconds() - start;
      // Makes `sink` matter after the loop, so that the optimiser can't discard the processing
      // that feeds it. At worst an empty line is printed.
      if (sink == 12345.0f) std::puts("");
      return spent;
    };
  };
  // The filtered run and its baseline differ only in the -af argument, which is what makes their
  // difference the filter's cost. The format, rate and channel options stand before -i because
  // they describe the headerless input; the null muxer discards the result.
  auto ffmpeg = [&dir](const std::string& filters) {
    return std::vector<std::string>{
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",  "-filter_threads",         "1",
        "-f",     "f64le",    "-ar",          "48000",     "-ac",   "2",        "-i", (dir / "in.f64").string(), "-af",
        filters,  "-c:a",     "pcm_f64le",    "-f",        "null",  "-"};
  };
  // Effects follow the null output -n, so an empty list gives the baseline of just reading the
  // file. -D turns off dither, which would add work of its own.
  auto sox = [&dir](std::vector<std::string> effects) {
    std::vector<std::string> command{"sox",
                                     "-D",
                                     "-t",
                                     "raw",
                                     "-r",
                                     "48000",
                                     "-c",
                                     "2",
                                     "-e",
                                     "floating-point",
                                     "-b",
                                     "32",
                                     (dir / "in.f32").string(),
                                     "-n"};
    command.insert(command.end(), effects.begin(), effects.end());
    return command;
  };

  const std::array<float, EQ_BANDS> centres{32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  // Runs from -4 dB in band 0 to +5 dB in band 9, with 0 dB at 500 Hz. Ours and both reference
  // commands take their gains from here.
  auto eq_gain = [](std::size_t band) { return static_cast<float>(band) - 4.0f; };
  std::vector<std::string> sox_eq;
  // Fixes the sample format to planar doubles ahead of the equalizers. The baseline for this
  // figure names the same aformat, so the conversion cancels out.
  std::string ffmpeg_eq = "aformat=sample_fmts=dblp";
  for (std::size_t b = 0; b < EQ_BANDS; ++b) {
    // Adds four arguments per band, so band 0 becomes "equalizer 32 1.41q -4". The q suffix makes
    // the width a Q factor, matching t=q in the ffmpeg filter.
    for (const auto& a :
         {std::string("equalizer"), fmt::format("{}", centres[b]), std::string("1.41q"), fmt::format("{}", eq_gain(b))})
      sox_eq.push_back(a);
    ffmpeg_eq += fmt::format(",equalizer=f={}:t=q:w=1.41:g={}", centres[b], eq_gain(b));
  }
  auto make_eq = [&eq_gain] {
    EqControl control;
    for (std::size_t b = 0; b < EQ_BANDS; ++b) control.cells().gains_db[b].store(eq_gain(b));
    return RuntimeEffect(eq::EqEffect::from_state(control, RATE));
  };

  // FLAC at the command line's level, 1024-frame blocks as the recorder worker writes them.
  auto flac_run = [&signal, &dir](graph::FlacBitDepth depth, graph::FlacCompression compression) {
    return [&signal, &dir, depth, compression] {
      const auto path = dir / "ours.flac";
      // Drops the file of the previous call before the clock starts, so each round writes a new
      // one and the removal is not timed.
      std::filesystem::remove(path);
      // Unlike the effects, the clock here covers construction as well, since the flac command
      // line is also charged for opening its files and starting up.
      const double start = process_cpu_seconds();
      auto rec = encoders::build_encoder(path.string(), RATE, 2, {graph::RecordingFormat::Flac{depth, compression}});
      if (!rec) {
        std::fprintf(stderr, "flac: %s\n", rec.error().display().c_str());
        std::exit(1);
      }
      for (std::size_t at = 0; at + STEREO_BLOCK_SAMPLES <= signal.size(); at += STEREO_BLOCK_SAMPLES)
        (void)(*rec)->write_interleaved(std::span(signal).subspan(at, STEREO_BLOCK_SAMPLES));
      (void)(*rec)->finalize();
      // Destroys the encoder inside the timed span, so any work left to its destructor is counted
      // too.
      rec->reset();
      return process_cpu_seconds() - start;
    };
  };
  // Raw input carries no header, so width, sign, byte order, channels and rate are all given as
  // flags. -f allows the output of the previous round to be overwritten, and `bits` also selects
  // the matching input file.
  auto flac_cli = [&dir](int bits, const char* level) {
    return std::vector<std::string>{"flac",
                                    "-s",
                                    "-f",
                                    level,
                                    "--force-raw-format",
                                    "--endian=little",
                                    "--sign=signed",
                                    "--channels=2",
                                    fmt::format("--bps={}", bits),
                                    "--sample-rate=48000",
                                    "-o",
                                    (dir / "theirs.flac").string(),
                                    (dir / (bits == 24 ? "in.s24" : "in.s16")).string()};
  };

  std::vector<Figure> figures;
  // The ffmpeg deesser runs with its default settings, so this pair compares the same kind of job,
  // not equal parameters. The baseline's anull passes the audio through unchanged.
  figures.push_back({"de-esser vs ffmpeg deesser", effect_run([] {
                       DeEsserControl control;
                       control.store_number("frequency", 6000.0f);
                       control.store_number("thresholdDb", -30.0f);
                       control.store_number("ratio", 4.0f);
                       return RuntimeEffect(de_esser::DeEsserEffect::from_state(control, RATE));
                     }),
                     ffmpeg("deesser"), ffmpeg("anull")});
  // The settings correspond: -6 dB is about 0.501 in amplitude, given as limit=0.5, and the 5 ms
  // lookahead is set against a 5 ms attack.
  figures.push_back({"limiter vs ffmpeg alimiter", effect_run([] {
                       graph::LimiterData record;
                       record.ceiling_db = -6.0f;
                       record.lookahead_ms = 5.0f;
                       record.release_ms = 50.0f;
                       return RuntimeEffect(limiter::LimiterEffect::create(record, RATE).effect);
                     }),
                     ffmpeg("alimiter=limit=0.5:attack=5:release=50:level=disabled"), ffmpeg("anull")});
  figures.push_back({"10-band eq vs sox equalizer x10", effect_run(make_eq), sox(sox_eq), sox({})});
  figures.push_back({"10-band eq vs ffmpeg equalizer x10", effect_run(make_eq), ffmpeg(ffmpeg_eq),
                     ffmpeg("aformat=sample_fmts=dblp")});
  // ffmpeg takes linear values where ours are in dB: -18 dB is about 0.126, given as 0.125, a 6 dB
  // knee is a factor of about 2, and 3 dB of makeup is about 1.41.
  figures.push_back({"compressor vs ffmpeg acompressor", effect_run([] {
                       CompressorControl control;
                       control.store_number("thresholdDb", -18.0f);
                       control.store_number("ratio", 4.0f);
                       control.store_number("attackMs", 5.0f);
                       control.store_number("releaseMs", 80.0f);
                       control.store_number("kneeDb", 6.0f);
                       control.store_number("makeupDb", 3.0f);
                       return RuntimeEffect(compressor::CompressorEffect(control, RATE, new_gr_cell()));
                     }),
                     ffmpeg("acompressor=threshold=0.125:ratio=4:attack=5:release=80:knee=2:makeup=1.41"),
                     ffmpeg("anull")});
  // The threshold of -30 dB is 0.0316 and the range of -40 dB is 0.01 as linear factors. The 5 ms
  // hold is set on our side only.
  figures.push_back({"noise gate vs ffmpeg agate", effect_run([] {
                       NoiseGateControl control;
                       control.store_number("thresholdDb", -30.0f);
                       control.store_number("rangeDb", -40.0f);
                       control.store_number("attackMs", 1.0f);
                       control.store_number("holdMs", 5.0f);
                       control.store_number("releaseMs", 50.0f);
                       return RuntimeEffect(noise_gate::NoiseGateEffect(control, RATE, new_gr_cell()));
                     }),
                     ffmpeg("agate=threshold=0.0316:range=0.01:attack=1:release=50"), ffmpeg("anull")});
  // sox takes percentages, so room size 0.7 and damping 0.4 become 70 and 40.
  figures.push_back({"reverb vs sox reverb", effect_run([] {
                       ReverbControl control;
                       control.store_number("roomSize", 0.7f);
                       control.store_number("damping", 0.4f);
                       control.store_number("width", 1.0f);
                       control.store_number("mix", 0.25f);
                       return RuntimeEffect(reverb::ReverbEffect::from_state(control, RATE));
                     }),
                     sox({"reverb", "70", "40"}), sox({})});
  using D = graph::FlacBitDepth;
  using C = graph::FlacCompression;
  // The last field is empty, so the tool's whole CPU time is the reference and nothing is
  // subtracted.
  figures.push_back({"flac i16 default vs flac -5", flac_run(D::I16, C::Default), flac_cli(16, "-5"), {}});
  figures.push_back({"flac i24 default vs flac -5", flac_run(D::I24, C::Default), flac_cli(24, "-5"), {}});
  figures.push_back({"flac i16 fast vs flac -0", flac_run(D::I16, C::Fast), flac_cli(16, "-0"), {}});
  // Keeps the figures whose name contains the text, case included: "--only flac" leaves three.
  // This has to come before `times` is sized, as the two lists share their indices.
  if (!only.empty())
    std::erase_if(figures, [&only](const Figure& f) { return f.name.find(only) == std::string::npos; });

  std::printf("%d s of stereo programme at 48 kHz, %d rounds\n", seconds, rounds);
  std::vector<Times> times(figures.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const Figure& f = figures[i];
      // Gives the tool's time less its baseline, both measured in the same round. For a cheap
      // filter the difference can fall to zero or below, as each of the two runs varies by itself.
      auto reference = [&f]() -> std::optional<double> {
        const auto with = child_cpu_seconds(f.reference);
        if (!with) return std::nullopt;
        if (f.without.empty()) return with;
        const auto base = child_cpu_seconds(f.without);
        if (!base) return std::nullopt;
        return *with - *base;
      };
      std::optional<double> theirs;
      // Even rounds run ours first and odd rounds the reference, so neither side gains from a
      // fixed place in the order.
      if (round % 2 == 0) {
        times[i].ours.push_back(f.ours());
        theirs = reference();
      } else {
        theirs = reference();
        times[i].ours.push_back(f.ours());
      }
      // One failing command ends the whole bench with status 1, and no table is printed for the
      // rounds already done.
      if (!theirs) {
        std::fprintf(stderr, "%s: the reference command failed: %s\n", f.name.c_str(),
                     fmt::format("{}", fmt::join(f.reference, " ")).c_str());
        return 1;
      }
      times[i].reference.push_back(*theirs);
    }
    std::fprintf(stderr, "round %d done\n", round + 1);
  }
  std::filesystem::remove_all(dir);

  std::printf("\n%-40s %12s %12s %8s\n", "figure (CPU ms, median)", "ours", "reference", "ratio");
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const double ours = median(times[i].ours) * 1e3;
    // This is the median of the per-round differences, not the difference of two medians.
    const double theirs = median(times[i].reference) * 1e3;
    // When the reference median is not above zero there is no meaningful ratio, and 0.000 is
    // printed in its place.
    std::printf("%-40s %12.1f %12.1f %8.3f\n", figures[i].name.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
  return 0;
}
