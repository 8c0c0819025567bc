/*
 * Turns running totals counted by the audio threads into warnings about what went wrong since the
 * previous tick. The constructor reads the totals as baselines; each tick takes the differences
 * through take_delta, which also moves the baselines, so a total must be taken once per tick. The
 * judge functions decide from the differences alone whether to report, and the check methods do
 * the reading, the logging and the calls to told_. The first tick moves the baselines too but
 * holds back most reports, so start-up trouble does not show up in the second.
 */
#include "audio/pipeline/meter/xrun_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/pipeline/output/live_speaker_streams.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::meter {
namespace {

// A cell that is not there reads as 0, so its difference stays 0. Relaxed order is enough because
// each total is used by itself, not as a sign that other data is ready.
std::uint64_t read(const std::shared_ptr<std::atomic<std::uint64_t>>& cell) noexcept {
  return cell ? cell->load(std::memory_order_relaxed) : 0;
}
std::uint64_t read(const std::shared_ptr<const std::atomic<std::uint64_t>>& cell) noexcept {
  return cell ? cell->load(std::memory_order_relaxed) : 0;
}

// |actual − expected| beyond the larger of 2 % and `slack`.
bool off_rate(double actual, double expected, double slack) noexcept {
  // With nothing expected there is no rate to be off from. For 48000 expected and a slack of 1536,
  // the 2 % (960) is the smaller, so 46464 to 49536 passes.
  return expected > 0.0 && std::abs(actual - expected) > std::max(0.02 * expected, slack);
}

// Counters of faults in the audio itself, which no start-up explains: reported from the first tick
// on. A first tick that a loaded machine wakes late would otherwise swallow them silently.
bool signal_fault(std::string_view counter) noexcept {
  // Matched by the names in the health snapshot: a counter renamed there must be renamed here, or
  // its first tick goes quiet.
  return counter == "NON_FINITE_SAMPLES" || counter == "NON_FINITE_INPUT_SAMPLES" ||
         counter == "PLUGIN_NON_FINITE_BLOCKS" || counter == "RESAMPLE_FAILED_CALLS";
}

}  // namespace

std::uint64_t take_delta(std::uint64_t value, std::uint64_t& baseline) noexcept {
  // A total below its baseline counts as 0 instead of wrapping to a huge number, and the next
  // difference starts from the lower value: baseline 100, then 30 gives 0, then 50 gives 20.
  const std::uint64_t delta = value >= baseline ? value - baseline : 0;
  baseline = value;
  return delta;
}

std::uint64_t round_frames(double value) noexcept {
  // Written as a negation so that NaN also ends here.
  if (!(value > 0.0)) return 0;
  const double rounded = std::round(value);
  // As a double this limit is 2^64, which no longer fits; converting it or anything above would be
  // undefined, so the result is held at the maximum.
  return rounded >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
}

SourceVerdict judge_source(const SourceDeltas& d, std::uint32_t channels, std::uint32_t frames_per_block,
                           std::uint32_t sample_rate, double dt, bool first_tick) noexcept {
  SourceVerdict v;
  // Totals count samples of all channels; dividing by at least 1 gives frames even when no channel
  // count is known.
  const std::uint64_t c = std::max<std::uint32_t>(channels, 1);
  v.consumed_frames = d.consumed / c;
  v.expected_frames = static_cast<double>(sample_rate) * dt;
  if (d.fed) v.fed_frames = *d.fed / c;
  // With a feed count the source is measured against what came in, otherwise against the clock.
  const double reference = v.fed_frames ? static_cast<double>(*v.fed_frames) : v.expected_frames;
  const bool off = off_rate(static_cast<double>(v.consumed_frames), reference, 1.5 * frames_per_block);
  // A source fed less than real time (a paused file) is short upstream, not here.
  const bool underfed = v.fed_frames && v.expected_frames - frames_per_block > static_cast<double>(*v.fed_frames);
  // Underfed means more than one block short: at 48000 expected and blocks of 1024, fewer than
  // 46976 frames fed. Both cases leave before any test below, those of drops and xruns included,
  // with the figures already filled in.
  if (first_tick || underfed) return v;
  // One of these is enough: a source whose rate fits is still reported for a single stalled
  // sample.
  v.report = d.dropped.value_or(0) > 0 || off || d.xrun > 0 || d.stalled > 0 || d.trimmed > 0;
  return v;
}

OutputVerdict judge_output(const OutputDeltas& d, std::uint64_t channels, std::uint32_t sample_rate, double dt,
                           bool first_tick) noexcept {
  OutputVerdict v;
  // Blocks are 1024 frames, so 48000 Hz over one second expects 46.875; the slack of 1.5 lets 46,
  // 47 and 48 pass.
  v.expected_blocks = static_cast<double>(sample_rate) / 1024.0 * dt;
  bool off = off_rate(static_cast<double>(d.blocks), v.expected_blocks, 1.5);
  if (d.speaker) {
    const double expected_samples = static_cast<double>(channels) * static_cast<double>(sample_rate) * dt;
    // The mean size of a callback. Without callbacks it is 0, which leaves only the 2 %.
    const double per_callback =
        d.speaker->callbacks > 0 ? static_cast<double>(d.speaker->requested) / static_cast<double>(d.speaker->callbacks)
                                 : 0.0;
    // Two channels at 48000 Hz expect 96000 samples a second; callbacks averaging 2048 samples
    // allow 3072 either way, more than the 2 % (1920).
    off = off || off_rate(static_cast<double>(d.speaker->requested), expected_samples, 1.5 * per_callback);
  }
  v.report = !first_tick && off;
  return v;
}

std::string starved_plugin_text(double seconds) {
  return fmt::format("{:.2f} s of silence in place of the plugin's audio: it did not process its blocks in time",
                     seconds);
}

std::string padding_text(double seconds) {
  return fmt::format("{:.2f} s of silence in place of audio that did not arrive in time", seconds);
}

XrunWatch::XrunWatch(std::vector<dag::SourceMeta> sources, std::vector<dag::OutputMeta> outputs, PaddingTold told)
    : sources_(std::move(sources)),
      outputs_(std::move(outputs)),
      told_(std::move(told)),
      health_base_(health::snapshot()) {
  // Bases are added in the order of sources_, since check_sources pairs the two by index.
  for (const dag::SourceMeta& s : sources_) {
    SourceBase base{read(s.stats.xrun_samples),
                    read(s.stats.stalled_samples),
                    read(s.stats.trimmed_samples),
                    read(s.stats.consumed_samples),
                    0,
                    0,
                    read(s.stats.padded_samples)};
    if (s.capture_stats) {
      base.fed = read(s.capture_stats->pushed);
      base.dropped = read(s.capture_stats->dropped);
    }
    source_bases_.push_back(base);
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const dag::OutputMeta& o = outputs_[i];
    OutputBase base{read(o.block_counter), 0, 0, 0};
    if (o.speaker_io) {
      base.requested = read(o.speaker_io->requested_samples);
      base.read = read(o.speaker_io->read_samples);
      base.callbacks = read(o.speaker_io->callbacks);
    }
    // Added before the skip below, so that output_bases_ keeps the indices of outputs_ for the
    // monitor too.
    output_bases_.push_back(base);
    // The monitor's plugins are copies of nodes an output runs too.
    if (o.label == dag::MONITOR_LABEL || o.sample_rate == 0) continue;
    // Outputs with a rate of 0 never get here, which check_plugins relies on when it divides by
    // the rate.
    for (std::size_t p = 0; p < o.offloaded_plugins.size(); ++p)
      plugins_.push_back(PluginBase{i, p, read(o.offloaded_plugins[p].starved_samples)});
  }
}

void XrunWatch::tick(double dt) {
  check_sources(dt);
  check_outputs(dt);
  check_plugins();
  check_orphans();
  check_health();
  // Cleared last, so that all the checks of one tick see the same value.
  first_tick_ = false;
}

// The rate checks need the length of a tick and are left out. If no tick has run, first_tick_
// still holds and only signal faults are reported.
void XrunWatch::finish() { check_health(); }

void XrunWatch::check_sources(double dt) {
  // Per output, the longest its sources padded this tick, in seconds.
  std::vector<std::pair<std::string_view, double>> padded;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const dag::SourceMeta& s = sources_[i];
    SourceBase& base = source_bases_[i];
    // The difference is taken before the conditions are tested, so the baseline moves for the
    // monitor as well. A rate of 0 is kept from the division below.
    if (const std::uint64_t pad = take_delta(read(s.stats.padded_samples), base.padded);
        pad > 0 && s.output != dag::MONITOR_LABEL && s.sample_rate > 0) {
      // Padding counts samples of all channels: 4800 samples in stereo at 48000 Hz are 0.05 s.
      const double seconds = static_cast<double>(pad) / std::max<std::uint32_t>(s.channels, 1) / s.sample_rate;
      const auto at =
          std::ranges::find(padded, std::string_view(s.output), &std::pair<std::string_view, double>::first);
      if (at == padded.end()) {
        padded.emplace_back(s.output, seconds);
      } else {
        // The longest, not the sum: sources padding 0.05 s and 0.02 s into one output are told as
        // 0.05 s.
        at->second = std::max(at->second, seconds);
      }
    }
    // All differences are taken before the verdict, so a tick that reports nothing does not carry
    // its counts into the next.
    SourceDeltas d;
    d.xrun = take_delta(read(s.stats.xrun_samples), base.xrun);
    d.stalled = take_delta(read(s.stats.stalled_samples), base.stalled);
    d.trimmed = take_delta(read(s.stats.trimmed_samples), base.trimmed);
    d.consumed = take_delta(read(s.stats.consumed_samples), base.consumed);
    // Left unset for other sources, which tells judge_source to go by the clock.
    if (s.capture_stats) {
      d.fed = take_delta(read(s.capture_stats->pushed), base.fed);
      d.dropped = take_delta(read(s.capture_stats->dropped), base.dropped);
    }
    // A current level, not a running total, so it has no baseline.
    const std::uint64_t ring_level = read(s.stats.ring_level_samples);
    // What a route's buffering is measured with (bench/routing_latency.sh): the backlog a block
    // left in the source's ring.
    TLOG_DEBUG("source ring level", logs::field("source", s.label), logs::field("ring_level_samples", ring_level));
    const SourceVerdict v = judge_source(d, s.channels, s.frames_per_block, s.sample_rate, dt, first_tick_);
    if (!v.report) continue;
    if (v.fed_frames) {
      TLOG_WARN("source rate anomaly", logs::field("source", s.label),
                logs::field("consumed_frames", v.consumed_frames),
                logs::field("expected_frames", round_frames(v.expected_frames)),
                logs::field("trimmed_samples", d.trimmed), logs::field("xrun_samples", d.xrun),
                logs::field("stalled_samples", d.stalled), logs::field("ring_level_samples", ring_level),
                logs::field("fed_frames", *v.fed_frames), logs::field("dropped_samples", d.dropped.value_or(0)));
    } else {
      TLOG_WARN("source rate anomaly", logs::field("source", s.label),
                logs::field("consumed_frames", v.consumed_frames),
                logs::field("expected_frames", round_frames(v.expected_frames)),
                logs::field("trimmed_samples", d.trimmed), logs::field("xrun_samples", d.xrun),
                logs::field("stalled_samples", d.stalled), logs::field("ring_level_samples", ring_level));
    }
  }
  // Padding of the first tick is dropped for good, as its baselines have already moved.
  if (!told_ || first_tick_) return;
  for (const auto& [output, seconds] : padded) told_(output, padding_text(seconds));
}

void XrunWatch::check_outputs(double dt) {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const dag::OutputMeta& o = outputs_[i];
    OutputBase& base = output_bases_[i];
    OutputDeltas d;
    d.blocks = take_delta(read(o.block_counter), base.blocks);
    // Without speaker figures the output is judged by its blocks alone.
    if (o.speaker_io) {
      d.speaker = OutputDeltas::Speaker{take_delta(read(o.speaker_io->requested_samples), base.requested),
                                        take_delta(read(o.speaker_io->read_samples), base.read),
                                        take_delta(read(o.speaker_io->callbacks), base.callbacks)};
    }
    const OutputVerdict v = judge_output(d, o.channels, o.sample_rate, dt, first_tick_);
    if (!v.report) continue;
    if (d.speaker) {
      TLOG_WARN("output block rate anomaly", logs::field("output", o.label), logs::field("blocks", d.blocks),
                logs::field("expected_blocks", round_frames(v.expected_blocks)),
                logs::field("requested_samples", d.speaker->requested), logs::field("read_samples", d.speaker->read),
                logs::field("callbacks", d.speaker->callbacks));
    } else {
      TLOG_WARN("output block rate anomaly", logs::field("output", o.label), logs::field("blocks", d.blocks),
                logs::field("expected_blocks", round_frames(v.expected_blocks)));
    }
  }
}

void XrunWatch::check_plugins() {
  // Per node, the longest any of its instances starved this tick, in seconds.
  std::vector<std::pair<std::string_view, double>> starved;
  for (PluginBase& p : plugins_) {
    const dag::OutputMeta& output = outputs_[p.output];
    const dag::OffloadedPlugin& plugin = output.offloaded_plugins[p.plugin];
    const std::uint64_t lost = take_delta(read(plugin.starved_samples), p.starved);
    if (lost == 0) continue;
    // The plugin's own channel count turns samples into frames, and its output's rate turns those
    // into seconds.
    const double seconds = static_cast<double>(lost) /
                           static_cast<double>(std::max<std::uint64_t>(plugin.channels, 1)) / output.sample_rate;
    const auto at =
        std::ranges::find(starved, std::string_view(plugin.node_id), &std::pair<std::string_view, double>::first);
    if (at == starved.end()) {
      starved.emplace_back(plugin.node_id, seconds);
    } else {
      at->second = std::max(at->second, seconds);
    }
  }
  if (!told_ || first_tick_) return;
  for (const auto& [node, seconds] : starved) told_(node, starved_plugin_text(seconds));
}

void XrunWatch::check_orphans() const {
  const std::uint64_t open = output::LIVE_SPEAKER_STREAMS.load(std::memory_order_relaxed);
  const auto speakers = static_cast<std::uint64_t>(std::count_if(
      outputs_.begin(), outputs_.end(), [](const dag::OutputMeta& o) { return o.speaker_io.has_value(); }));
  // Reported in both directions, more streams open than outputs that have one or fewer, and from
  // the first tick on.
  if (open != speakers)
    TLOG_WARN("orphan speaker streams", logs::field("live_speaker_streams", open),
              logs::field("speaker_outputs", speakers));
}

void XrunWatch::check_health() {
  const std::uint64_t worst = health::take_clock_late_max_us();
  const health::Snapshot now = health::snapshot();
  for (std::size_t i = 0; i < now.size(); ++i) {
    const auto& [name, total] = now[i];
    // A maximum, not a running total, so a difference would mean nothing; it goes along with each
    // warning as `worst` instead.
    if (name == "CLOCK_LATE_MAX_US") continue;
    // Pairs the counters by position, which needs the snapshot to list them in the same order each
    // time.
    const std::uint64_t delta = take_delta(total, health_base_[i].second);
    // The baseline has moved by now, so what the first tick holds back is not reported later.
    if (delta == 0 || (first_tick_ && !signal_fault(name))) continue;
    TLOG_WARN("audio glitch", logs::field("counter", name), logs::field("delta", delta), logs::field("total", total),
              logs::field("worst_late_us", worst));
    // A resampler fails on an output's real-time thread, which writes no record of it.
    if (name == "RESAMPLE_FAILED_CALLS") TLOG_WARN("resampler chunk failed", logs::field("count", delta));
  }
}

}  // namespace tavrin::audio::pipeline::meter
