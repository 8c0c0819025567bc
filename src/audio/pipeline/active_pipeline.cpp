#include "audio/pipeline/active_pipeline.h"

#include "audio/graph/validate.h"
#include "audio/pipeline/dag/reachability.h"

#include <algorithm>
#include <variant>

namespace tavrin::audio::pipeline {

void ActivePipeline::tear_down_outputs() noexcept {
  // One speaker after the other; each stops its stream before its worker.
  speakers.clear();
  // Every remaining worker is told first, so that they wind down in parallel.
  for (auto& [id, recorder] : recorders) recorder.worker.request_stop();
  for (auto& [id, sender] : wire_senders) sender.worker.request_stop();
  if (monitor) monitor->worker.request_stop();
  recorders.clear();
  wire_senders.clear();
  monitor.reset();
  meter_thread.reset();
  source_metas.clear();
  output_metas.clear();
  effect_controls.clear();
  bypass_flags.clear();
  // The input meters stay while their inputs run.
  std::erase_if(meters, [&](const auto& entry) { return !inputs.contains(entry.first); });
  lufs_meters.clear();
  gr_meters.clear();
  waveforms.clear();
  // Dropping the old registry retires its hosted plugin instances.
  effect_registry = effects::EffectRegistry{};
}

void ActivePipeline::teardown() noexcept {
  xrun_thread.reset();
  tear_down_outputs();
  pending_releases.clear();
  inputs.clear();
  meters.clear();
}

void ActivePipeline::seek_audio_file(std::string_view node_id, std::int64_t frame) {
  auto it = inputs.find(node_id);
  if (it == inputs.end()) return;
  if (auto* reader = std::get_if<input::AudioFileHandle>(&it->second.handle)) reader->seek(std::max<std::int64_t>(frame, 0));
  if (it->second.reset) it->second.reset->fetch_add(1, std::memory_order_acq_rel);
}

void ActivePipeline::set_audio_file_loop(std::string_view node_id, bool enabled) {
  auto it = inputs.find(node_id);
  if (it == inputs.end()) return;
  if (auto* reader = std::get_if<input::AudioFileHandle>(&it->second.handle)) reader->set_loop(enabled);
}

std::uint32_t ActivePipeline::output_latency_ms() const {
  std::uint64_t worst = 0;
  for (const auto& [id, speaker] : speakers) {
    const std::int64_t target = speaker.speaker_io.target_frames->load(std::memory_order_acquire);
    const std::uint64_t queued_frames = static_cast<std::uint64_t>(std::max<std::int64_t>(target, 0));
    const std::uint64_t speaker_ms =
        (queued_frames + speaker.speaker_io.latency_frames) * 1000 / std::max<std::uint64_t>(speaker.rate, 1);
    std::uint64_t source_ms = 0;
    for (const auto& source : source_metas) {
      if (source.output != id) continue;
      const std::uint64_t level = source.stats.ring_level_samples->load(std::memory_order_acquire);
      const std::uint64_t frames = level / std::max<std::uint64_t>(source.channels, 1);
      source_ms = std::max(source_ms, frames * 1000 / std::max<std::uint64_t>(source.sample_rate, 1));
    }
    worst = std::max<std::uint64_t>(worst, static_cast<std::uint32_t>(speaker_ms + source_ms));
  }
  return static_cast<std::uint32_t>(worst);
}

const sig::OutputSig* ActivePipeline::current_output_sig(std::string_view id) const {
  if (id == dag::MONITOR_ID) return monitor ? &monitor->sig : nullptr;
  if (auto it = speakers.find(id); it != speakers.end()) {
    return it->second.failed && it->second.failed->load(std::memory_order_acquire) ? nullptr : &it->second.sig;
  }
  if (auto it = recorders.find(id); it != recorders.end()) return it->second.worker.finished() ? nullptr : &it->second.sig;
  if (auto it = wire_senders.find(id); it != wire_senders.end()) return &it->second.sig;
  return nullptr;
}

Result ActivePipeline::reconcile_spec(const graph::GraphSpec& spec, const commands::SharedAppHandle& app) {
  // A running recorder keeps writing its file: the same description is not refused for it. One
  // whose thread has ended writes no more; its file is guarded like any other, so that
  // rebuilding it never replaces what it wrote without the user's leave.
  graph::ActiveRecorders active;
  for (const auto& [id, recorder] : recorders) {
    if (recorder.worker.finished()) continue;
    if (recorder.sig.output && std::holds_alternative<graph::OutputSpec::FileRecording>(recorder.sig.output->variant)) {
      active.emplace(id, *recorder.sig.output);
    }
  }
  auto valid = graph::validate_with_active_recorders(spec, active);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return reconcile(std::move(*valid), app);
}

}  // namespace tavrin::audio::pipeline
