#include "audio/pipeline/file_reader/file_reader.h"

#include "audio/pipeline/file_reader/av_error.h"
#include "audio/pipeline/file_reader/sample_convert.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace tavrin::audio::pipeline::file_reader {

namespace {

using Clock = std::chrono::steady_clock;

class SystemReaderClock final : public ReaderClock {
 public:
  Clock::time_point now() noexcept override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) noexcept override { std::this_thread::sleep_for(duration); }
  void sleep_unless_stopped(std::chrono::nanoseconds duration, clock::StopSignal& stop) noexcept override {
    (void)stop.wait_for(duration);
  }
};

bool is_set(const SharedFlag& flag) noexcept { return flag->load(std::memory_order_acquire); }

// Takes the pending seek request, if any, clamped to the file's length when it is known.
std::optional<std::uint64_t> take_seek(const SeekCell& cell, std::uint64_t total_frames) noexcept {
  const std::uint64_t requested = cell->exchange(NO_SEEK, std::memory_order_acq_rel);
  if (requested >= (std::uint64_t{1} << 63)) return std::nullopt;
  return total_frames != 0 && requested > total_frames ? total_frames : requested;
}

// Where the reader's position is no longer known: the last event carries only the error.
void failed_by_exception(const std::string& node_id, const std::string& path, const ReaderLinks& links,
                         const error::AppError& failure) noexcept {
  TLOG_WARN("audio file reader failed", logs::field("path", path), logs::error("error", failure));
  try {
    if (links.app) emit_progress(*links.app, node_id, 0, 0, 0, 0, true, false, &failure);
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<ReaderClock> system_reader_clock() {
  static const auto clock = std::make_shared<SystemReaderClock>();
  return clock;
}

std::chrono::nanoseconds drain_wait(std::size_t excess, std::uint32_t rate, std::uint32_t channels) noexcept {
  if (rate == 0) return DRAIN_WAIT_MAX;
  const std::size_t frames = excess / std::max<std::uint32_t>(channels, 1) + 1;
  const auto needed = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<std::size_t>(frames, std::size_t{1} << 32) * 1'000'000'000 / rate));
  return std::clamp<std::chrono::nanoseconds>(needed, DRAIN_WAIT_MIN, DRAIN_WAIT_MAX);
}

std::chrono::nanoseconds back_pressure_wait(std::size_t excess, std::uint32_t rate, std::uint32_t channels) noexcept {
  const std::size_t block = CONSUMER_BLOCK_FRAMES * std::max<std::uint32_t>(channels, 1);
  // The last sample of the blocks that cover the excess: drain_wait counts to the frame after it.
  return drain_wait((excess / block + 1) * block - 1, rate, channels);
}

void emit_progress(EventEmitter& app, const std::string& node_id, std::uint64_t frames, std::uint64_t total_frames,
                   std::uint32_t sample_rate, std::uint32_t channels, bool stopped, bool paused,
                   const error::AppError* failure) {
  nlohmann::json payload = {{"nodeId", node_id},         {"frames", frames},     {"totalFrames", total_frames},
                            {"sampleRate", sample_rate}, {"channels", channels}, {"stopped", stopped},
                            {"paused", paused}};
  if (failure) payload["error"] = failure->display();
  (void)app.emit(PROGRESS_EVENT, payload);
}

void do_seek(OpenedDecoder& decoder, std::uint64_t frame) {
  // Whole seconds by integer division: a frame near 2^64 has no exact double, and its seconds
  // as a double may not even fit a signed 64-bit value.
  const std::uint64_t rate = std::max<std::uint64_t>(decoder.sample_rate(), 1);
  auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(frame / rate, MAX_SEEK_SECONDS));
  auto nanos = static_cast<std::uint32_t>(
      std::llround(static_cast<double>(frame % rate) * 1e9 / static_cast<double>(rate)));
  if (nanos >= 1'000'000'000u) {
    seconds += 1;
    nanos -= 1'000'000'000u;
  }
  const int err = decoder.seek_to(seconds, nanos);
  if (err < 0) TLOG_WARN(fmt::format("seek failed: {}", av_error_text(err)));
  decoder.reset();
}

std::expected<void, error::AppError> run(const std::string& node_id, const std::string& path,
                                         input_bridge::BroadcastRx fanout, const ReaderLinks& links,
                                         clock::StopSignal& woken) {
  // The interface learns of a failure from the last event, as it does from a recorder's.
  auto opened = open_decoder(path);
  if (!opened) {
    if (links.app) emit_progress(*links.app, node_id, 0, 0, 0, 0, true, false, &opened.error());
    return std::unexpected(std::move(opened.error()));
  }
  OpenedDecoder& decoder = *opened;
  ReaderClock& clock = *links.clock;
  const std::uint32_t rate = decoder.sample_rate();
  const std::uint32_t channels = decoder.channels();
  const std::uint64_t total = decoder.total_frames();
  TLOG_INFO("audio file reader started", logs::field("path", path), logs::field("sample_rate", rate),
            logs::field("total_frames", total));

  auto progress = [&](std::uint64_t frames, bool stopped, bool paused) {
    if (links.app) emit_progress(*links.app, node_id, frames, total, rate, channels, stopped, paused);
  };
  // An input that starts paused says so from its first report on.
  progress(0, false, is_set(links.pause));

  const std::size_t threshold = std::size_t{rate} * BACK_PRESSURE_MS / 1000 * channels;
  std::uint64_t position = 0;
  std::vector<float> out;
  out.reserve(OUTPUT_BUFFER_SAMPLES);
  std::vector<float> scratch;
  std::vector<float> last_frame(channels, 0.0f);
  auto play_timer = clock.now();
  auto pause_timer = clock.now();
  bool no_consumer = false;
  bool played_since_rewind = false;
  const std::vector<float> silent_frame(channels, 0.0f);
  bool told_silent = false;  // the meter has heard the silence of this pause
  // However the reader ends (stopped, or a read or decode failure), its input is silent after.
  struct SilentAtEnd {
    const std::function<void()> tell;
    ~SilentAtEnd() { tell(); }
  } silent_at_end{[&] {
    if (!told_silent && links.handed_on) links.handed_on(silent_frame, channels);
  }};

  for (;;) {
    if (is_set(links.stop)) {
      progress(position, true, false);
      return {};
    }
    if (is_set(links.pause)) {
      // A paused input is silent, as the outputs' sources hear it; its meter's level falls to
      // nothing and its held peak decays.
      if (!told_silent && links.handed_on) links.handed_on(silent_frame, channels);
      told_silent = true;
      // Consumers still come and go while paused; a backlog of commands would fill the queue.
      fanout.apply_commands();
      if (const auto target = take_seek(links.seek, total)) {
        do_seek(decoder, *target);
        position = *target;
      }
      if (clock.now() - pause_timer >= PROGRESS_INTERVAL) {
        progress(position, false, true);
        pause_timer = clock.now();
      }
      clock.sleep_unless_stopped(PAUSED_POLL, woken);
      continue;
    }
    pause_timer = clock.now();
    told_silent = false;
    if (const auto target = take_seek(links.seek, total)) {
      do_seek(decoder, *target);
      position = *target;
      progress(position, false, false);
      play_timer = clock.now();
    }

    // Stay about 120 ms ahead of the consumer with the least queued. Paced by the fullest, one
    // that stopped taking (a speaker whose device went away, a graph slower than real time)
    // would hold the reader, and so every other consumer, back.
    no_consumer = false;
    std::size_t last_seen = SIZE_MAX;
    while (!is_set(links.stop) && !is_set(links.pause)) {
      const auto queued = fanout.least_queued();
      if (!queued) {
        no_consumer = true;
        break;
      }
      if (*queued < threshold) break;
      // Consumers take whole blocks: a queue that has not moved since the last look moves with
      // their next block, at most a block's time away, and the lead is far longer than that.
      clock.sleep_unless_stopped(
          *queued >= last_seen ? DRAIN_WAIT_MAX : back_pressure_wait(*queued - threshold, rate, channels), woken);
      last_seen = *queued;
    }
    if (is_set(links.stop) || is_set(links.pause)) continue;

    auto step = decoder.next(scratch);
    if (!step) {
      if (links.app) emit_progress(*links.app, node_id, position, total, rate, channels, true, false, &step.error());
      return std::unexpected(std::move(step.error()));
    }
    if (step->kind == DecodeStep::Kind::Skipped) {
      TLOG_WARN(fmt::format("decode error (skipped): {}", step->skipped));
      continue;
    }

    if (step->kind == DecodeStep::Kind::End) {
      if (is_set(links.loop)) {
        // A file that yields no audio at all would otherwise rewind in a tight loop.
        if (!played_since_rewind) clock.sleep_unless_stopped(PAUSED_POLL, woken);
        played_since_rewind = false;
        do_seek(decoder, 0);
        position = 0;
        continue;
      }
      // Fall from the last frame to exact silence instead of stopping with a click.
      out.resize(END_FADE_FRAMES * channels);
      for (std::size_t i = 0; i < END_FADE_FRAMES; ++i) {
        const float gain = 1.0f - static_cast<float>(i + 1) / static_cast<float>(END_FADE_FRAMES);
        for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = last_frame[c] * gain;
      }
      fanout.broadcast_blocking(out, channels, *links.stop, *links.pause, RETRY_PAUSE);
      // Nothing follows: the consumers take the last, short block as it stands.
      fanout.set_at_end();
      if (links.handed_on) links.handed_on(out, channels);
      const auto drain_start = clock.now();
      while (clock.now() - drain_start < END_DRAIN_LIMIT && !is_set(links.stop)) {
        const auto queued = fanout.max_queued();
        if (!queued || *queued == 0) break;
        clock.sleep_unless_stopped(drain_wait(*queued, rate, channels), woken);
      }
      TLOG_INFO("audio file reached end", logs::field("path", path));
      links.pause->store(true, std::memory_order_release);
      do_seek(decoder, 0);
      progress(0, false, true);
      play_timer = clock.now();
      position = 0;
      continue;
    }

    played_since_rewind = true;
    map_channels(scratch, step->channels, channels, out);
    fanout.broadcast_blocking(out, channels, *links.stop, *links.pause, RETRY_PAUSE);
    if (links.handed_on) links.handed_on(out, channels);
    std::copy(out.end() - static_cast<std::ptrdiff_t>(channels), out.end(), last_frame.begin());
    if (no_consumer) {
      // Nobody listens: still move at the speed of the audio.
      clock.sleep_unless_stopped(
          std::chrono::nanoseconds(static_cast<std::int64_t>(step->frames) * 1'000'000'000 / rate), woken);
    }
    position += step->frames;
    if (clock.now() - play_timer >= PROGRESS_INTERVAL) {
      progress(position, false, false);
      play_timer = clock.now();
    }
  }
}

std::expected<lib::OwnedThread, error::AppError> start_audio_file_reader(std::string node_id, std::string path,
                                                                         input_bridge::BroadcastRx fanout,
                                                                         ReaderLinks links) {
  if (!links.clock) links.clock = system_reader_clock();
  std::string thread_name = fmt::format("audio-file:{}", path);
  auto spawned = lib::OwnedThread::spawn(
      std::move(thread_name), [node_id = std::move(node_id), path = std::move(path), fanout = std::move(fanout),
                               links = std::move(links)](std::stop_token token) mutable {
        if (links.prepare_thread) links.prepare_thread();
        clock::StopSignal woken;
        const std::stop_callback on_stop(token, [stop = links.stop, &woken] {
          stop->store(true, std::memory_order_release);
          woken.request();
        });
        try {
          auto result = run(node_id, path, std::move(fanout), links, woken);
          if (!result) {
            TLOG_WARN("audio file reader failed", logs::field("path", path), logs::error("error", result.error()));
          }
        } catch (const std::exception& e) {
          failed_by_exception(node_id, path, links, error::AppError::stream(e.what()));
        }
      });
  if (!spawned) {
    return std::unexpected(
        error::AppError::stream(fmt::format("spawn audio file reader: {}", std::system_error(spawned.error()).what())));
  }
  return std::move(*spawned);
}

}  // namespace tavrin::audio::pipeline::file_reader
