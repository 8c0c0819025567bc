#pragma once

// What tests and benchmarks of collaborator nodes between `tavrin-engine serve` runners share:
// the graphs' pieces, a tone to play and the measure of the tone that came out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"

namespace tavrin::testing::collaborator {

inline constexpr double TONE_HZ = 997;
inline const double TONE_AMPLITUDE = std::pow(10.0, -12.0 / 20);  // -12 dBFS

// A STUN-only coturn in side a of the namespace pair stands in for the public STUN server; a
// runner is pointed at it with TAVRIN_COLLABORATOR_STUN_HOST.
inline constexpr const char* STUN_HOST = "192.0.2.1";
inline test::CoturnOptions stun_server(const test::NetnsPair& ns) {
  return {.extra = {"--stun-only"}, .address = STUN_HOST, .port = 19302, .prefix = ns.exec_prefix('a')};
}

// Loads an nftables table of one input rule (`rule`) into `side` of the pair; its exit status.
inline std::optional<int> drop_input(const test::NetnsPair& ns, char side, const std::string& rules_path,
                                     const std::string& rule) {
  std::ofstream(rules_path) << "table inet test {\n  chain input {\n"
                            << "    type filter hook input priority 0; policy accept;\n"
                            << "    " << rule << "\n  }\n}\n";
  std::vector<std::string> nft = ns.exec_prefix(side);
  nft.insert(nft.end(), {"nft", "-f", rules_path});
  return run_to_end(nft, std::chrono::seconds(10));
}

// Removes the table drop_input loaded into `side`; its exit status.
inline std::optional<int> clear_input(const test::NetnsPair& ns, char side) {
  std::vector<std::string> nft = ns.exec_prefix(side);
  nft.insert(nft.end(), {"nft", "delete", "table", "inet", "test"});
  return run_to_end(nft, std::chrono::seconds(10));
}

inline nlohmann::json node(std::string_view codec, int channels, std::string_view id = "collab") {
  return {{"id", id},
          {"kind", "webRtcCollaborator"},
          {"data",
           {{"opusBitrate", 128000},
            {"opusApplication", "audio"},
            {"channels", channels},
            {"codec", codec},
            {"profile", "collaborator"}}}};
}

inline nlohmann::json edge(const std::string& from, const std::string& to) {
  return {{"id", from + ">" + to}, {"source", from}, {"target", to}};
}

inline nlohmann::json recorder(const std::string& path, int channels, std::string_view id = "rec") {
  return {{"id", id},
          {"kind", "fileRecording"},
          {"data", {{"filePath", path}, {"channels", channels}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}}}};
}

inline nlohmann::json file_player(const std::string& path, std::string_view id = "file") {
  return {{"id", id}, {"kind", "audioFile"}, {"data", {{"filePath", path}, {"loopEnabled", false}}}};
}

// The "ok" of a runner's answer, or {"failed": answer} (so that a check prints what came).
inline nlohmann::json ok(const std::optional<nlohmann::json>& answer) {
  if (!answer || !answer->contains("ok")) return nlohmann::json{{"failed", answer.value_or(nlohmann::json())}};
  return (*answer)["ok"];
}

// `seconds` of the tone at 48000 Hz, the same on every channel, interleaved.
inline std::vector<float> tone(int channels, double seconds, double hz = TONE_HZ, double amplitude = TONE_AMPLITUDE) {
  const auto n = static_cast<std::size_t>(channels);
  std::vector<float> samples(static_cast<std::size_t>(48000 * seconds) * n);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i / n) / 48000;
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return samples;
}

struct ToneMeasure {
  double amplitude = 0;  // of the tone's component over the loudest 200 ms
  double hz = 0;         // from the zero crossings of that stretch; 0 without two of them
  double db() const { return 20 * std::log10(std::max(amplitude, 1e-9) / TONE_AMPLITUDE); }
};

// The tone of `hz` in one channel of interleaved samples. The loudest 200 ms are measured: a
// loaded machine may leave a gap in a receiver's buffer now and then, the level is that of the
// audio that came.
inline ToneMeasure measure_tone(std::span<const float> x, std::size_t channels, std::size_t channel,
                                double rate = 48000, double hz = TONE_HZ) {
  const auto window = static_cast<std::size_t>(rate / 5);
  const std::size_t frames = x.size() / channels;
  ToneMeasure best;
  std::size_t best_start = 0;
  for (std::size_t start = 0; start + window <= frames; start += window / 4) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < window; ++i) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
      const double y = x[(start + i) * channels + channel];
      s += y * std::sin(w);
      c += y * std::cos(w);
    }
    const double a = 2 * std::hypot(s, c) / static_cast<double>(window);
    if (a > best.amplitude) {
      best.amplitude = a;
      best_start = start;
    }
  }
  if (best.amplitude == 0) return best;
  // Rising zero crossings, placed between samples by linear interpolation.
  std::vector<double> rises;
  for (std::size_t i = best_start + 1; i < best_start + window; ++i) {
    const double a = x[(i - 1) * channels + channel];
    const double b = x[i * channels + channel];
    if (a < 0 && b >= 0) rises.push_back(static_cast<double>(i - 1) + a / (a - b));
  }
  if (rises.size() >= 2) {
    best.hz = static_cast<double>(rises.size() - 1) * rate / (rises.back() - rises.front());
  }
  return best;
}

// Every stretch of one channel of a received tone, from its first loud window to its last: the
// longest silence (2.5 ms windows more than 20 dB under the tone) and the level of each 20 ms
// window that is not silent.
struct ToneWindows {
  double seconds = 0;         // from the first to the last loud window
  double longest_gap_ms = 0;  // 0 when no window is silent
  double longest_gap_at = 0;  // where it ends, in seconds from the first loud window
  std::size_t level_windows = 0;
  std::size_t off_level = 0;  // 20 ms windows more than 1 dB off the tone's level
  double low_db = 0, high_db = 0;
};

inline ToneWindows tone_windows(std::span<const float> x, std::size_t channels, std::size_t channel,
                                double rate = 48000, double amplitude = TONE_AMPLITUDE) {
  const std::size_t frames = x.size() / channels;
  auto rms = [&](std::size_t start, std::size_t n) {
    double sum = 0;
    for (std::size_t i = start; i < start + n; ++i) {
      const double v = x[i * channels + channel];
      sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(n));
  };
  const double tone_rms = amplitude / std::numbers::sqrt2;
  const auto gap_window = static_cast<std::size_t>(rate / 400);
  ToneWindows out;
  std::optional<std::size_t> first, last;
  for (std::size_t w = 0; (w + 1) * gap_window <= frames; ++w) {
    if (rms(w * gap_window, gap_window) > tone_rms / 2) {
      if (!first) first = w;
      last = w;
    }
  }
  if (!first) return out;
  out.seconds = static_cast<double>((*last - *first + 1) * gap_window) / rate;
  std::size_t run = 0, longest = 0;
  for (std::size_t w = *first; w <= *last; ++w) {
    run = rms(w * gap_window, gap_window) < tone_rms / 10 ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      out.longest_gap_at = static_cast<double>((w - *first + 1) * gap_window) / rate;
    }
  }
  out.longest_gap_ms = static_cast<double>(longest * gap_window) * 1000 / rate;
  const auto level_window = static_cast<std::size_t>(rate / 50);
  out.low_db = 1e9;
  out.high_db = -1e9;
  for (std::size_t start = *first * gap_window; start + level_window <= (*last + 1) * gap_window;
       start += level_window) {
    const double r = rms(start, level_window);
    if (r < tone_rms / 10) continue;
    const double db = 20 * std::log10(r / tone_rms);
    ++out.level_windows;
    if (std::abs(db) > 1) ++out.off_level;
    out.low_db = std::min(out.low_db, db);
    out.high_db = std::max(out.high_db, db);
  }
  return out;
}

}  // namespace tavrin::testing::collaborator
