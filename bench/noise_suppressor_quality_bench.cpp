// Quality of the noise suppressor's engine next to libspeexdsp's preprocessor denoiser and
// libwebrtc-audio-processing's noise suppressor, on the same signals in one run: speech from
// espeak-ng at 48 kHz over white, pink and babble-like noise at 0, 5 and 10 dB SNR.
//
// Each case runs from cold, and again after the denoiser has heard 10 s of the noise alone (a
// later stretch of it), where the estimators have settled. Counters per case: si_sdr_in (the
// noisy input), si_sdr_gain (output minus input, dB) and residual_db (output energy over input
// energy where there is noise alone, dB). Each case runs once; the times are of no interest.

#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>
#include <unistd.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/effects/noise_suppressor/dfn3.h"
#include "audio/effects/noise_suppressor/engine_factory.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ns = tavrin::audio::effects::noise_suppressor;

constexpr std::size_t RATE = 48000;
constexpr std::size_t LEAD = RATE;  // noise alone before and after the words
constexpr std::size_t SETTLE = RATE / 2;

std::filesystem::path scratch() {
  static const tavrin::testing::TempDir dir;
  return dir.path();
}

// espeak-ng speaking `text` in `voice`, brought to 48 kHz by sox, as floats.
std::vector<float> speak(const std::string& voice, const std::string& text, int pitch) {
  const auto wav = scratch() / ("v" + std::to_string(std::hash<std::string>{}(voice + text)) + ".wav");
  const auto raw = std::filesystem::path(wav).replace_extension(".raw");
  const std::string cmd = "espeak-ng -v " + voice + " -p " + std::to_string(pitch) + " -w '" + wav.string() + "' '" +
                          text + "' && sox '" + wav.string() + "' -r 48000 -c 1 -t f32 '" + raw.string() +
                          "' vol 0.5 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> x;
  float v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(v);
  return x;
}

const std::vector<float>& clean_speech() {
  static const std::vector<float> speech = [] {
    std::vector<float> s = speak("en-us",
                                 "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue "
                                 "background. It is easy to tell the depth of a well.",
                                 50);
    s.insert(s.begin(), LEAD, 0.0f);
    s.resize(s.size() + LEAD, 0.0f);
    return s;
  }();
  return speech;
}

std::vector<float> white(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// Paul Kellet's filter: white noise shaped to -3 dB per octave.
std::vector<float> pink(std::size_t n, unsigned seed) {
  std::vector<float> x = white(n, seed);
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& v : x) {
    const float w = v;
    b0 = 0.99886f * b0 + w * 0.0555179f;
    b1 = 0.99332f * b1 + w * 0.0750759f;
    b2 = 0.96900f * b2 + w * 0.1538520f;
    b3 = 0.86650f * b3 + w * 0.3104856f;
    b4 = 0.55000f * b4 + w * 0.5329522f;
    b5 = -0.7616f * b5 - w * 0.0168980f;
    v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
    b6 = w * 0.115926f;
  }
  return x;
}

// Six other talkers at once, each looping its own sentence from its own offset.
std::vector<float> babble(std::size_t n) {
  static const std::array<std::pair<const char*, const char*>, 6> talkers{{
      {"en-gb", "A large size in stockings is hard to sell. The boy was there when the sun rose."},
      {"en-us+f3", "Rice is often served in round bowls. The juice of lemons makes fine punch."},
      {"en-us+m3", "The box was thrown beside the parked truck. The hogs were fed chopped corn."},
      {"de", "Der Zug faehrt morgen frueh um sieben Uhr vom Hauptbahnhof ab."},
      {"fr", "Le petit chat dort sur le canape pendant que la pluie tombe dehors."},
      {"en-us+f2", "Four hours of steady work faced us. A large size in stockings is hard to sell."},
  }};
  std::vector<float> x(n, 0.0f);
  int pitch = 30;
  std::size_t offset = 0;
  for (const auto& [voice, text] : talkers) {
    const std::vector<float> t = speak(voice, text, pitch);
    pitch += 8;
    offset += RATE * 7 / 10;
    if (t.empty()) continue;
    for (std::size_t i = 0; i < n; ++i) x[i] += t[(i + offset) % t.size()];
  }
  return x;
}

double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * static_cast<double>(v);
  return e;
}

// `noise` scaled so that the speech (over the frames where it is) stands `snr_db` above it. The
// noise past the speech's length, scaled alike, is put in front: what the denoiser hears before.
std::vector<float> mixture(const std::vector<float>& speech, const std::vector<float>& noise, double snr_db) {
  const std::span<const float> words(speech.data() + LEAD, speech.size() - 2 * LEAD);
  const std::span<const float> under(noise.data() + LEAD, words.size());
  const double scale = std::sqrt(energy(words) / energy(under) / std::pow(10.0, snr_db / 10));
  const std::size_t before = noise.size() - speech.size();
  std::vector<float> mixed(noise.size());
  for (std::size_t i = 0; i < before; ++i)
    mixed[i] = static_cast<float>(scale * static_cast<double>(noise[speech.size() + i]));
  for (std::size_t i = 0; i < speech.size(); ++i)
    mixed[before + i] = speech[i] + static_cast<float>(scale * static_cast<double>(noise[i]));
  return mixed;
}

// SI-SDR of `estimate` against `reference`, in dB.
double si_sdr(std::span<const float> estimate, std::span<const float> reference) {
  double dot = 0, ref = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    dot += static_cast<double>(estimate[i]) * static_cast<double>(reference[i]);
    ref += static_cast<double>(reference[i]) * static_cast<double>(reference[i]);
  }
  const double a = dot / ref;
  double target = 0, error = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double t = a * static_cast<double>(reference[i]);
    const double e = static_cast<double>(estimate[i]) - t;
    target += t * t;
    error += e * e;
  }
  return 10 * std::log10(target / error);
}

using Denoiser = std::vector<float> (*)(const std::vector<float>&);

std::vector<float> ours(const std::vector<float>& in) {
  ns::EngineParams params;
  params.atten_lim_db = 100.0f;
  auto engine = ns::create_engine(params);
  std::vector<float> out(in.size(), 0.0f);
  for (std::size_t at = 0; at + ns::HOP <= in.size(); at += ns::HOP) {
    (*engine)->process_hop(std::span<const float, ns::HOP>(in.data() + at, ns::HOP),
                           std::span<float, ns::HOP>(out.data() + at, ns::HOP));
  }
  return out;
}

std::vector<float> speex(const std::vector<float>& in) {
  constexpr int frame = 480;
  SpeexPreprocessState* st = speex_preprocess_state_init(frame, static_cast<int>(RATE));
  int on = 1, suppress = -30;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  std::vector<float> out(in.size(), 0.0f);
  std::array<spx_int16_t, frame> buf{};
  for (std::size_t at = 0; at + frame <= in.size(); at += frame) {
    for (std::size_t i = 0; i < frame; ++i) {
      buf[i] = static_cast<spx_int16_t>(std::lround(std::clamp(in[at + i], -1.0f, 1.0f) * 32767.0f));
    }
    speex_preprocess_run(st, buf.data());
    for (std::size_t i = 0; i < frame; ++i) out[at + i] = static_cast<float>(buf[i]) / 32767.0f;
  }
  speex_preprocess_state_destroy(st);
  return out;
}

std::vector<float> webrtc_ns(const std::vector<float>& in) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
  apm->noise_suppression()->Enable(true);
  constexpr std::size_t frame = RATE / 100;
  std::vector<float> out(in.size(), 0.0f);
  std::array<float, frame> buf{};
  for (std::size_t at = 0; at + frame <= in.size(); at += frame) {
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), frame, buf.begin());
    const float* src[] = {buf.data()};
    float* dst[] = {out.data() + at};
    apm->ProcessStream(src, frame, static_cast<int>(RATE), webrtc::AudioProcessing::kMono, static_cast<int>(RATE),
                       webrtc::AudioProcessing::kMono, dst);
  }
  return out;
}

// The lag, in samples, at which `out` best matches `clean`, over a stretch of speech.
std::size_t delay_of(const std::vector<float>& out, const std::vector<float>& clean) {
  const std::size_t from = LEAD, len = RATE * 2;
  std::size_t best_lag = 0;
  double best = -1e300;
  for (std::size_t lag = 0; lag <= 2400; ++lag) {
    double c = 0;
    for (std::size_t i = from; i < from + len; ++i)
      c += static_cast<double>(out[i + lag]) * static_cast<double>(clean[i]);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return best_lag;
}

void BM_Quality(benchmark::State& state) {
  static const std::array<Denoiser, 3> denoisers{ours, speex, webrtc_ns};
  const Denoiser denoise = denoisers.at(static_cast<std::size_t>(state.range(0)));
  const auto kind = state.range(1);
  const double snr = static_cast<double>(state.range(2));
  const std::vector<float>& clean = clean_speech();
  if (clean.empty()) {
    state.SkipWithError("espeak-ng or sox failed");
    return;
  }
  const std::size_t n = clean.size();
  const std::size_t before = static_cast<std::size_t>(state.range(3)) * RATE;
  const std::size_t total = n + before;
  const std::vector<float> noise = kind == 0 ? white(total, 1) : kind == 1 ? pink(total, 2) : babble(total);
  const std::vector<float> heard = mixture(clean, noise, snr);
  const std::vector<float> noisy(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end());
  std::vector<float> out;
  for (auto _ : state) {
    out = denoise(heard);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before));
  }
  static std::array<std::size_t, 3> delays{};
  static std::array<bool, 3> known{};
  const auto which = static_cast<std::size_t>(state.range(0));
  if (!known[which]) {
    delays[which] = delay_of(out, clean);
    known[which] = true;
  }
  const std::size_t d = delays[which];
  const std::size_t len = n - 2400;
  const std::span<const float> aligned(out.data() + d, len - d);
  const std::span<const float> reference(clean.data(), len - d);
  const double in_sdr = si_sdr(std::span<const float>(noisy.data(), len - d), reference);
  state.counters["si_sdr_in"] = in_sdr;
  state.counters["si_sdr_gain"] = si_sdr(aligned, reference) - in_sdr;
  // Noise alone: the lead after the estimators settle, and the tail.
  const double noise_in = energy(std::span(noisy).subspan(SETTLE, LEAD - SETTLE)) +
                          energy(std::span(noisy).subspan(n - LEAD + SETTLE / 2, LEAD - SETTLE));
  const double noise_out = energy(std::span(out).subspan(SETTLE + d, LEAD - SETTLE)) +
                           energy(std::span(out).subspan(n - LEAD + SETTLE / 2 + d, LEAD - SETTLE));
  state.counters["residual_db"] = 10 * std::log10(noise_out / noise_in + 1e-30);
  state.counters["delay"] = static_cast<double>(d);
}

// Denoiser (0 ours, 1 speexdsp, 2 webrtc), noise (0 white, 1 pink, 2 babble), SNR in dB, and
// seconds of the noise alone the denoiser hears first (0: it starts on the signal's own lead).
BENCHMARK(BM_Quality)
    ->ArgNames({"denoiser", "noise", "snr", "before"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 5, 10}, {0, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
