/*
 * Carries one file recording from building its encoder to the final progress event. open() yields
 * a Recording; for each block add_padded() comes first, then write(), which encodes, counts frames
 * and runs the flush and progress timers. finish() comes last, as it finalizes and releases the
 * encoder, so no write() may follow it. The counters have no lock and belong to the thread that
 * runs the recording.
 */
#include "audio/pipeline/output/recorder_worker.h"

#include <nlohmann/json.hpp>

#include "audio/encoders/build_encoder.h"
#include "logs/log.h"

namespace tavrin::audio::pipeline::output {
namespace {

constexpr std::string_view PROGRESS_EVENT = "audio://recorder_progress";

// Emission failures are of no consequence to the recording.
void emit_progress(commands::AppHandle& app, const std::string& node_id, std::uint64_t frames,
                   std::uint32_t sample_rate, bool stopped, const error::AppError* failure, std::uint64_t padded = 0,
                   std::uint64_t cut = 0) noexcept {
  // Building the JSON can throw as well as emitting it, and an exception leaving this noexcept
  // function would terminate the process.
  try {
    nlohmann::json payload = {{"nodeId", node_id}, {"frames", frames}, {"sampleRate", sample_rate}};
    // Optional keys are left out when they have nothing to tell, so a plain progress event holds
    // just the first three.
    if (padded > 0) payload["paddedFrames"] = padded;
    if (cut > 0) payload["cutFrames"] = cut;
    if (stopped) payload["stopped"] = true;
    if (failure) payload["error"] = failure->display();
    (void)app.emit(PROGRESS_EVENT, payload);
  } catch (...) {
  }
}

}  // namespace

Recording::Recording(Target target, encoders::BoxedEncoder encoder, commands::SharedAppHandle app,
                     clock::TimeSource& time)
    : target_(std::move(target)),
      encoder_(std::move(encoder)),
      app_(std::move(app)),
      time_(&time),
      last_flush_(time.now()),
      last_progress_(last_flush_) {}

// Unlike open(), accepts a null app, in which case the failure is only logged.
bool Recording::buildable(const Target& target, const commands::SharedAppHandle& app) {
  auto checked = encoders::check_encoder(target.path, target.channels, target.format);
  if (checked) return true;
  TLOG_WARN("recorder init failed", logs::field("node", target.node_id), logs::error("error", checked.error()));
  if (app) emit_progress(*app, target.node_id, 0, target.sample_rate, true, &checked.error());
  return false;
}

std::optional<Recording> Recording::open(Target target, commands::SharedAppHandle app, clock::TimeSource& time) {
  auto encoder = encoders::build_encoder(target.path, target.sample_rate, target.channels, target.format);
  if (!encoder) {
    TLOG_WARN("recorder init failed", logs::field("node", target.node_id), logs::error("error", encoder.error()));
    emit_progress(*app, target.node_id, 0, target.sample_rate, true, &encoder.error());
    return std::nullopt;
  }
  // target and app are moved only now because the failure branch above still needs them.
  return Recording(std::move(target), std::move(*encoder), std::move(app), time);
}

// Must run before the write() of the block it describes, while frames_ is still that block's first
// frame. With 1024-frame blocks, 300 frames padded at 3072 store a stretch ending at 4096; padding
// at 4096 extends it, while padding at 8192 opens a new one.
void Recording::add_padded(std::uint64_t frames) noexcept {
  if (frames == 0) return;
  padded_ += frames;
  // The block about to be written starts at frames_; one that follows the last stretch's
  // blocks goes on with it.
  const std::uint64_t end = frames_ + clock::BLOCK_FRAMES;
  // The upper bound keeps the index inside the array: with gap_count_ at 9, entry 8 would lie past
  // the eight stored.
  if (gap_count_ > 0 && gap_count_ <= MAX_GAPS_TOLD && gaps_[gap_count_ - 1].end >= frames_) {
    gaps_[gap_count_ - 1].frames += frames;
    gaps_[gap_count_ - 1].end = end;
    return;
  }
  if (gap_count_ < MAX_GAPS_TOLD) gaps_[gap_count_] = Gap{frames_, frames, end};
  ++gap_count_;
}

worker::SinkResult Recording::write(std::span<const float> block) noexcept {
  // A failed block returns before frames_ grows, so the reported count covers only blocks the
  // encoder accepted.
  if (worker::SinkResult written = encoder_->write_interleaved(block); !written) return written;
  const clock::Instant now = time_->now();
  if (now - last_flush_ >= RECORDER_FLUSH_INTERVAL) {
    if (auto flushed = encoder_->flush(); !flushed)
      TLOG_WARN("recorder flush failed", logs::error("error", flushed.error()));
    // Moves on after a failed flush too, so the next attempt comes an interval later rather than
    // with every block.
    last_flush_ = now;
  }
  // The span holds interleaved samples: 2048 of them in stereo are 1024 frames. The max avoids a
  // division by zero.
  frames_ += block.size() / std::max<std::uint16_t>(target_.channels, 1);
  // Checked once per block, so events fall on block boundaries: at 48 kHz eleven 1024-frame blocks
  // last 235 ms and twelve 256 ms, which gives an event every twelfth block.
  if (now - last_progress_ >= RECORDER_PROGRESS_INTERVAL) {
    emit_progress(*app_, target_.node_id, frames_, target_.sample_rate, false, nullptr, padded_);
    last_progress_ = now;
  }
  return {};
}

void Recording::finish(const worker::SinkResult& ended) noexcept {
  // Finalizing and releasing the encoder come before the last event, so whoever receives that
  // event finds the file already finished.
  const worker::SinkResult finalized = encoder_->finalize();
  if (!finalized) TLOG_WARN("recorder finalize failed", logs::error("error", finalized.error()));
  encoder_.reset();
  // A failed write is what stopped the recording; it is reported before a finalize failure.
  const error::AppError* failure = !ended ? &ended.error() : !finalized ? &finalized.error() : nullptr;
  if (padded_ > 0) {
    // "{start} s (+{length} s)" for each stretch, in seconds of the recording.
    std::string at;
    const double rate = std::max<std::uint32_t>(target_.sample_rate, 1);
    for (std::size_t i = 0; i < std::min(gap_count_, MAX_GAPS_TOLD); ++i) {
      // At 48 kHz, 300 frames padded at frame 3072 read "0.06 s (+0.01 s)".
      at += fmt::format("{}{:.2f} s (+{:.2f} s)", i == 0 ? "" : ", ", static_cast<double>(gaps_[i].start) / rate,
                        static_cast<double>(gaps_[i].frames) / rate);
    }
    if (gap_count_ > MAX_GAPS_TOLD) at += fmt::format(" and {} more", gap_count_ - MAX_GAPS_TOLD);
    TLOG_WARN("recording holds silence where its audio did not arrive in time", logs::field("node", target_.node_id),
              logs::field("padded_frames", padded_), logs::field("frames", frames_), logs::field("at", at));
  }
  if (cut_ > 0) {
    TLOG_WARN("recording ends short of its stop: audio its clock owed by then did not arrive in time",
              logs::field("node", target_.node_id), logs::field("cut_frames", cut_), logs::field("frames", frames_));
  }
  emit_progress(*app_, target_.node_id, frames_, target_.sample_rate, true, failure, padded_, cut_);
}

}  // namespace tavrin::audio::pipeline::output
