/*
 * Keeps the running inputs and outputs and their live handles in tables by node id, takes new ones
 * in, answers queries about them and stops them. Started streams and workers arrive through the
 * adopt functions, the handles of a compiled graph through take_compiled. Seek, loop, pause and
 * volume then act on a running input without rebuilding anything. Teardown empties the tables with
 * outputs before inputs, since the outputs' graphs read the rings that the inputs feed. A graph
 * not yet validated enters through reconcile_spec, which checks it before anything running is
 * touched.
 */
#include "audio/pipeline/active_pipeline.h"

#include "audio/graph/validate.h"
#include "audio/pipeline/dag/reachability.h"

#include <algorithm>
#include <variant>

namespace tavrin::audio::pipeline {

void ActivePipeline::tear_down_outputs() noexcept {
  // One speaker after the other; each stops its stream before its worker.
  speakers_.clear();
  // Every remaining worker is told first, so that they wind down in parallel.
  for (auto& [id, recorder] : recorders_) recorder.worker.request_stop();
  for (auto& [id, sender] : wire_senders_) sender.worker.request_stop();
  if (monitor_) monitor_->worker.request_stop();
  recorders_.clear();
  wire_senders_.clear();
  monitor_.reset();
  meter_thread_.reset();
  source_metas_.clear();
  output_metas_.clear();
  effect_controls_.clear();
  bypass_flags_.clear();
  // The input meters stay while their inputs run.
  std::erase_if(meters_, [&](const auto& entry) { return !inputs_.contains(entry.first); });
  lufs_meters_.clear();
  gr_meters_.clear();
  waveforms_.clear();
  // Dropping the old registry retires its hosted plugin instances.
  effect_registry_ = effects::EffectRegistry{};
}

void ActivePipeline::teardown() noexcept {
  xrun_thread_.reset();
  tear_down_outputs();
  pending_releases_.clear();
  inputs_.clear();
  // Clearing the outputs spared the meters of inputs that were still present, so they go here.
  meters_.clear();
}

void ActivePipeline::adopt_input(std::string id, InputState input) {
  inputs_.insert_or_assign(std::move(id), std::move(input));
}

// The erase destroys the old speaker completely before the new one is stored. Without it, emplace
// would keep the old entry and drop the new speaker. The id is moved only in the second step, as
// the erase still needs it.
void ActivePipeline::adopt_output(std::string id, SpeakerState speaker) {
  speakers_.erase(id);
  speakers_.emplace(std::move(id), std::move(speaker));
}

void ActivePipeline::adopt_output(std::string id, RecorderState recorder) {
  recorders_.erase(id);
  recorders_.emplace(std::move(id), std::move(recorder));
}

void ActivePipeline::adopt_output(std::string id, WireSenderState sender) {
  wire_senders_.erase(id);
  wire_senders_.emplace(std::move(id), std::move(sender));
}

// The reset ends the old monitor before the new one is moved into its place.
void ActivePipeline::adopt_monitor(MonitorState monitor) {
  monitor_.reset();
  monitor_.emplace(std::move(monitor));
}

void ActivePipeline::adopt_meter_thread(std::optional<lib::OwnedThread> thread) { meter_thread_ = std::move(thread); }

void ActivePipeline::adopt_xrun_thread(std::optional<lib::OwnedThread> thread) { xrun_thread_ = std::move(thread); }

// Moves the handles out of the compiled output, which must not be used for them afterwards.
void ActivePipeline::take_compiled(dag::CompiledOutput& compiled) {
  for (auto& [id, control] : compiled.effect_controls) effect_controls_.insert_or_assign(id, std::move(control));
  for (auto& [id, flag] : compiled.bypass_flags) bypass_flags_.try_emplace(id, std::move(flag));
  for (auto& meter : compiled.meters) meters_.insert_or_assign(meter.node_id(), std::move(meter));
  for (auto& meter : compiled.lufs_meters) lufs_meters_.insert_or_assign(meter.node_id(), std::move(meter));
  for (auto& meter : compiled.gr_meters) gr_meters_.insert_or_assign(meter.node_id, std::move(meter));
  for (auto& tap : compiled.waveforms) waveforms_.insert_or_assign(tap.node_id(), std::move(tap));
  // Descriptions are appended with no check for older ones of the same output. Leftovers would
  // still count in output_latency_ms, which takes the fullest source it finds for an id.
  for (auto& source : compiled.sources) source_metas_.push_back(std::move(source));
  output_metas_.push_back(std::move(compiled.meta));
}

// Only records the slot. The empty hand-over marks that no successor graph has been sent yet.
void ActivePipeline::queue_release(std::string input_id, std::size_t slot, std::string output_id) {
  pending_releases_.push_back({std::move(input_id), slot, std::move(output_id), {}});
}

void ActivePipeline::seek_audio_file(std::string_view node_id, std::int64_t frame) {
  auto it = inputs_.find(node_id);
  if (it == inputs_.end()) return;
  // Inputs of another kind give a null pointer here and get no seek. A frame of -5 reaches the
  // reader as 0.
  if (auto* reader = std::get_if<input::AudioFileHandle>(&it->second.handle)) reader->seek(std::max<std::int64_t>(frame, 0));
  // Raised after the seek: the other way round, the sources could drop their samples and then
  // refill from the old position.
  if (it->second.reset) it->second.reset->fetch_add(1, std::memory_order_acq_rel);
}

void ActivePipeline::set_audio_file_loop(std::string_view node_id, bool enabled) {
  auto it = inputs_.find(node_id);
  if (it == inputs_.end()) return;
  if (auto* reader = std::get_if<input::AudioFileHandle>(&it->second.handle)) reader->set_loop(enabled);
}

void ActivePipeline::set_audio_file_paused(std::string_view node_id, bool paused) {
  const auto it = inputs_.find(node_id);
  // An input without a pause flag is left alone.
  if (it != inputs_.end() && it->second.paused) it->second.paused->store(paused);
}

void ActivePipeline::set_input_volume(std::string_view node_id, float gain) {
  // The cell is used without a null check, so each adopted input must bring one.
  if (const auto it = inputs_.find(node_id); it != inputs_.end()) it->second.volume->store(gain);
}

std::uint32_t ActivePipeline::output_latency_ms() const {
  std::uint64_t worst = 0;
  for (const auto& [id, speaker] : speakers_) {
    // A negative target counts as 0, as it would turn into a huge number when made unsigned.
    const std::int64_t target = speaker.speaker_io.target_frames->load(std::memory_order_acquire);
    const std::uint64_t queued_frames = static_cast<std::uint64_t>(std::max<std::int64_t>(target, 0));
    // A target of 960 frames plus 480 of graph latency at 48000 Hz gives 1440 * 1000 / 48000 = 30
    // ms. The lower limit of 1 keeps a rate of 0 from dividing by zero.
    const std::uint64_t speaker_ms =
        (queued_frames + speaker.speaker_io.latency_frames) * 1000 / std::max<std::uint64_t>(speaker.rate, 1);
    std::uint64_t source_ms = 0;
    for (const auto& source : source_metas_) {
      if (source.output != id) continue;
      const std::uint64_t level = source.stats.ring_level_samples->load(std::memory_order_acquire);
      // The ring level counts samples of all channels: 1920 samples in stereo are 960 frames, or
      // 20 ms at 48000 Hz. Sources may differ in rate, so they are compared in milliseconds, not
      // frames.
      const std::uint64_t frames = level / std::max<std::uint64_t>(source.channels, 1);
      source_ms = std::max(source_ms, frames * 1000 / std::max<std::uint64_t>(source.sample_rate, 1));
    }
    worst = std::max<std::uint64_t>(worst, static_cast<std::uint32_t>(speaker_ms + source_ms));
  }
  return static_cast<std::uint32_t>(worst);
}

// The pointer leads into the pipeline's own state, so use it only until the outputs next change.
const sig::OutputSig* ActivePipeline::current_output_sig(std::string_view id) const {
  if (id == dag::MONITOR_ID) return monitor_ ? &monitor_->sig : nullptr;
  if (auto it = speakers_.find(id); it != speakers_.end()) {
    // A speaker that has no failed flag counts as running.
    return it->second.failed && it->second.failed->load(std::memory_order_acquire) ? nullptr : &it->second.sig;
  }
  if (auto it = recorders_.find(id); it != recorders_.end())
    return it->second.worker.finished() ? nullptr : &it->second.sig;
  if (auto it = wire_senders_.find(id); it != wire_senders_.end()) return &it->second.sig;
  return nullptr;
}

Result ActivePipeline::reconcile_spec(const graph::GraphSpec& spec, const commands::SharedAppHandle& app) {
  // A running recorder keeps writing its file: the same description is not refused for it. One
  // whose thread has ended writes no more; its file is guarded like any other, so that
  // rebuilding it never replaces what it wrote without the user's leave.
  graph::ActiveRecorders active;
  for (const auto& [id, recorder] : recorders_) {
    if (recorder.worker.finished()) continue;
    // Only file recordings are exempted; a recorder whose signature holds no output or another
    // kind is skipped.
    if (recorder.sig.output && std::holds_alternative<graph::OutputSpec::FileRecording>(recorder.sig.output->variant)) {
      active.emplace(id, *recorder.sig.output);
    }
  }
  auto valid = graph::validate_with_active_recorders(spec, active);
  // A refused graph returns before reconcile, so what runs now goes on unchanged.
  if (!valid) return std::unexpected(std::move(valid.error()));
  return reconcile(std::move(*valid), app);
}

}  // namespace tavrin::audio::pipeline
