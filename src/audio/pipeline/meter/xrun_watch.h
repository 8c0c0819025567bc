#pragma once

// What the xrun thread decides once a second: which sources ran at the wrong rate or dropped,
// padded or trimmed samples, which outputs processed the wrong number of blocks, whether a
// speaker stream exists that no speaker output owns, and which health counters grew.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/health/health.h"
#include "audio/pipeline/dag/output_meta.h"
#include "audio/pipeline/dag/source_meta.h"

namespace tavrin::audio::pipeline::meter {

// Growth of a counter since its baseline, never below 0; the baseline becomes `value`.
std::uint64_t take_delta(std::uint64_t value, std::uint64_t& baseline) noexcept;

// `value` rounded to the nearest integer, halves away from zero; negative values give 0.
std::uint64_t round_frames(double value) noexcept;

// One source's counts over one tick.
struct SourceDeltas {
  std::uint64_t xrun = 0;
  std::uint64_t stalled = 0;
  std::uint64_t trimmed = 0;
  std::uint64_t consumed = 0;
  std::optional<std::uint64_t> fed;      // with capture statistics only
  std::optional<std::uint64_t> dropped;  // with capture statistics only
};

struct SourceVerdict {
  bool report = false;
  std::uint64_t consumed_frames = 0;
  double expected_frames = 0.0;
  std::optional<std::uint64_t> fed_frames;
};

// The rule for one source; `first_tick` silences it.
SourceVerdict judge_source(const SourceDeltas& deltas, std::uint32_t channels, std::uint32_t frames_per_block,
                           std::uint32_t sample_rate, double dt, bool first_tick) noexcept;

struct OutputDeltas {
  std::uint64_t blocks = 0;
  // With a speaker's playback counters only.
  struct Speaker {
    std::uint64_t requested = 0;
    std::uint64_t read = 0;
    std::uint64_t callbacks = 0;
  };
  std::optional<Speaker> speaker;
};

struct OutputVerdict {
  bool report = false;
  double expected_blocks = 0.0;
};

OutputVerdict judge_output(const OutputDeltas& deltas, std::uint64_t channels, std::uint32_t sample_rate, double dt,
                           bool first_tick) noexcept;

// Told, once a tick, of each output (not the monitor) whose sources put silence in place of
// audio that did not arrive in time, and of each offloaded plugin node whose worker did not
// deliver in time: the node's id and a text for it.
using PaddingTold = std::function<void(std::string_view node, const std::string& text)>;

// "{s} s of silence in place of the plugin's audio: it did not process its blocks in time".
std::string starved_plugin_text(double seconds);

// "{s} s of silence in place of audio that did not arrive in time", two decimals.
std::string padding_text(double seconds);

// The xrun thread's state between ticks: the descriptions it watches and every baseline.
class XrunWatch {
 public:
  // Takes every counter of every description and a health snapshot as baselines.
  XrunWatch(std::vector<dag::SourceMeta> sources, std::vector<dag::OutputMeta> outputs, PaddingTold told = {});

  // One tick, `dt` seconds after the previous one (or the start): updates every baseline and
  // writes the WARN records that are due. The first tick reports only orphan streams and the
  // counters of faults in the audio itself (NaN, infinities, failed resampler calls); it also
  // clears CLOCK_LATE_MAX_US, as every tick does.
  void tick(double dt);

  // The watch's end: writes what the health counters gained since the last tick, which a stop
  // cuts short (rates over a fraction of a second are not judged). Before the first tick it keeps
  // that tick's silence.
  void finish();

 private:
  struct SourceBase {
    std::uint64_t xrun = 0, stalled = 0, trimmed = 0, consumed = 0, fed = 0, dropped = 0, padded = 0;
  };
  struct OutputBase {
    std::uint64_t blocks = 0, requested = 0, read = 0, callbacks = 0;
  };
  struct PluginBase {
    std::size_t output;  // in outputs_
    std::size_t plugin;  // in its offloaded_plugins
    std::uint64_t starved;
  };

  void check_sources(double dt);
  void check_outputs(double dt);
  void check_plugins();
  void check_orphans() const;
  void check_health();

  std::vector<dag::SourceMeta> sources_;
  std::vector<dag::OutputMeta> outputs_;
  std::vector<SourceBase> source_bases_;
  std::vector<OutputBase> output_bases_;
  std::vector<PluginBase> plugins_;
  PaddingTold told_;
  health::Snapshot health_base_;
  bool first_tick_ = true;
};

}  // namespace tavrin::audio::pipeline::meter
