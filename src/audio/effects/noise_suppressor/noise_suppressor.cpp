/*
 * Wraps an engine that takes fixed mono hops at 48 kHz so that it can serve stereo blocks of
 * varying size at the node's rate. ModelWorker::process picks up changed controls, converts the
 * input into staging, lets run_model turn whole hops into model_out, and delivers from out_queue.
 * Partial chunks and hops wait in queues between calls, and the silence queued by build covers for
 * them, so a block normally gets its full length back. NoiseSuppressorEffect decides once, at
 * construction, whether that worker runs offloaded, inline or not at all.
 */
#include "audio/effects/noise_suppressor/noise_suppressor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/effects/noise_suppressor/engine_factory.h"
#include "logs/log.h"

namespace tavrin::audio::effects::noise_suppressor {

namespace {

constexpr std::size_t STEREO = 2;
// One block of 1024 stereo frames, reserved up front so that inline processing of such a block
// does not allocate.
constexpr std::size_t INLINE_OUT_SAMPLES = 2048;
// Each sinc converter delays its stream by half its taps, counted at its input rate.
constexpr std::size_t RESAMPLER_DELAY_48K = resample::SINC_LEN / 2;
// Both constants hold the same number but in different units: the input converter's delay is
// already in node frames, while the output converter's is in 48 kHz frames and has to be scaled.
constexpr std::size_t RESAMPLER_DELAY_NODE = resample::SINC_LEN / 2;

// The order is fixed: limit, beta, min, max ERB, max DF. build and apply_controls index by it. The
// cells are loaded one by one, so a snapshot can mix values from before and after a series of
// writes.
std::array<float, 5> read_cells(const NoiseSuppressorCells& c) noexcept {
  return {c.attenuation_limit_db.load(), c.post_filter_beta.load(), c.min_thresh_db.load(), c.max_erb_thresh_db.load(),
          c.max_df_thresh_db.load()};
}

// A NaN is never equal, so it is always applied again.
bool differs(float a, float b) noexcept { return !(a == b); }

// Room for the queues at `sample_rate`: 8192 samples, more where one block turns into more
// samples on the far side of a conversion (up to 8 times; beyond that they grow when first
// needed).
std::size_t room_for(std::uint32_t sample_rate) {
  // Avoids dividing by zero. build still goes on to the resampler, which reports the bad rate.
  if (sample_rate == 0) return QUEUE_ROOM;
  const double ratio =
      std::max(static_cast<double>(MODEL_RATE) / sample_rate, static_cast<double>(sample_rate) / MODEL_RATE);
  // At 48000 the factor is 1 and the room 8192; at 44100 the ratio 1.09 rounds up to 2, giving
  // 16384.
  return QUEUE_ROOM * static_cast<std::size_t>(std::clamp(std::ceil(ratio), 1.0, 8.0));
}

}  // namespace

// Asking for more than is queued empties the queue. An empty queue starts again at index 0, which
// spares append from moving samples.
void SampleQueue::pop(std::size_t n) noexcept {
  head_ += std::min(n, size());
  if (head_ == tail_) head_ = tail_ = 0;
}

// The returned samples hold whatever was in the buffer, so the caller must fill them. The span is
// good until the next append, which may move or reallocate the storage.
std::span<float> SampleQueue::append(std::size_t n) {
  // Space freed at the front is reclaimed before growing. With 8192 of room, head 7000 and tail
  // 8000, appending 500 moves the 1000 queued samples to the front and ends at 1500 without
  // allocating.
  if (tail_ + n > buf_.size()) {
    const std::size_t queued = size();
    if (head_ > 0) std::memmove(buf_.data(), buf_.data() + head_, queued * sizeof(float));
    head_ = 0;
    tail_ = queued;
    if (queued + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, queued + n));
  }
  std::span<float> room(buf_.data() + tail_, n);
  tail_ += n;
  return room;
}

// The samples must not lie in this queue's own buffer, since append may shift it before the copy.
void SampleQueue::push(std::span<const float> samples) { std::ranges::copy(samples, append(samples.size()).begin()); }

ModelWorker::ModelWorker(NoiseSuppressorControls controls, ModelState state, Applied applied,
                         std::size_t latency) noexcept
    : controls_(std::move(controls)), state_(std::move(state)), applied_(applied), latency_frames_(latency) {}

// Allocates and logs, so it belongs on the control side, not on the audio thread.
std::unique_ptr<ModelWorker> ModelWorker::build(const NoiseSuppressorControls& controls, std::uint32_t sample_rate,
                                                const EngineFactory& make_engine) {
  // The same snapshot configures the engine and becomes the last applied state. A write that lands
  // after this read therefore shows up as a difference in the first block.
  const Applied applied{read_cells(controls.cells())};
  const auto& v = applied.values;
  const EngineParams params{.atten_lim_db = v[0],
                            .post_filter_beta = v[1],
                            .post_filter = v[1] > 0.0f,
                            .min_thresh_db = v[2],
                            .max_erb_thresh_db = v[3],
                            .max_df_thresh_db = v[4]};
  auto engine = make_engine(params);
  // A factory can fail in two ways, with an error or with a null engine; both give up here.
  if (!engine || !*engine) {
    TLOG_ERROR(fmt::format("NoiseSuppressor model init failed: {}", engine ? "no engine" : engine.error()));
    return nullptr;
  }
  const std::size_t room = room_for(sample_rate);
  ModelState state{.engine = std::move(*engine),
                   .hop_size = HOP,
                   .input = std::nullopt,
                   .output = std::nullopt,
                   .staging = {},
                   .model_queue = SampleQueue(room),
                   .model_out = {},
                   .converted = {},
                   .out_queue = SampleQueue(room),
                   .hop_in = {},
                   .hop_out = {}};
  // At 48 kHz the frames in model_queue and out_queue add up to 480 between blocks. Less than one
  // hop can be waiting for the model, so the output does not run short.
  std::size_t prefill_frames = HOP;
  std::size_t latency = state.engine->delay_samples();
  if (sample_rate != MODEL_RATE) {
    auto in = resample::MultiResampler::create(sample_rate, MODEL_RATE, INPUT_CHUNK_FRAMES, STEREO);
    if (!in) {
      TLOG_ERROR(fmt::format("NoiseSuppressor resampler init failed: {}", in.error().text()));
      return nullptr;
    }
    auto out = resample::MultiResampler::create(MODEL_RATE, sample_rate, OUTPUT_CHUNK_FRAMES, STEREO);
    if (!out) {
      TLOG_ERROR(fmt::format("NoiseSuppressor resampler init failed: {}", out.error().text()));
      return nullptr;
    }
    // Sized for the largest output of one chunk, so that converting on the audio path need not
    // allocate.
    state.converted.reserve(out->max_output_frames() * STEREO);
    state.input.emplace(Resample{std::move(*in), SampleQueue(room)});
    state.output.emplace(Resample{std::move(*out), SampleQueue(room)});
    // Up to 511 frames can also wait for a full input chunk, hence 480 + 512 = 992 frames of
    // silence.
    prefill_frames = HOP + INPUT_CHUNK_FRAMES;
    // The engine's delay and the output converter's are in 48 kHz samples and are scaled to the
    // node's rate: 480 of them count as 441 at 44100. The prefill is added later, unscaled,
    // because it is queued in node frames.
    latency = static_cast<std::size_t>(
                  std::lround(static_cast<double>(latency + RESAMPLER_DELAY_48K) * sample_rate / MODEL_RATE)) +
              RESAMPLER_DELAY_NODE;
  }
  latency += prefill_frames;
  state.staging.reserve(room);
  state.model_out.reserve(room);
  std::ranges::fill(state.out_queue.append(prefill_frames * STEREO), 0.0f);
  return std::unique_ptr<ModelWorker>(new ModelWorker(controls, std::move(state), applied, latency));
}

// Runs at the start of each block and calls the engine only for settings that changed since the
// last one. When nothing changed, it costs five loads and the comparisons.
void ModelWorker::apply_controls() noexcept {
  const std::array<float, 5> now = read_cells(controls_.cells());
  const auto& last = applied_.values;
  bool any = false;
  for (std::size_t i = 0; i < now.size(); ++i) any = any || differs(now[i], last[i]);
  if (!any) return;
  SpeechEnhancer& engine = *state_.engine;
  if (differs(now[0], last[0])) engine.set_atten_lim(now[0]);
  if (differs(now[1], last[1])) engine.set_post_filter_beta(now[1]);
  // The engine takes the three thresholds in one call, so a change to one sends all three.
  if (differs(now[2], last[2]) || differs(now[3], last[3]) || differs(now[4], last[4])) {
    engine.set_thresholds(now[2], now[3], now[4]);
  }
  applied_.values = now;
}

// Turns staging into model_out. Samples short of a hop stay in model_queue: 1024 new frames on an
// empty queue make two hops and leave 64 for the next block.
void ModelWorker::run_model() {
  auto& s = state_;
  for (std::size_t i = 0; i + 1 < s.staging.size(); i += 2) {
    s.model_queue.append(1)[0] = (s.staging[i] + s.staging[i + 1]) * 0.5f;
  }
  while (s.model_queue.size() >= s.hop_size) {
    std::ranges::copy(s.model_queue.front(HOP), s.hop_in.begin());
    s.model_queue.pop(HOP);
    // A failed hop comes out as silence; nothing is reported from here.
    (void)s.engine->process_hop(s.hop_in, s.hop_out);
    // The engine's output is mono, so each sample is written twice to form an interleaved stereo
    // frame.
    for (const float y : s.hop_out) {
      s.model_out.push_back(y);
      s.model_out.push_back(y);
    }
  }
}

void ModelWorker::process(std::span<const float> in, std::vector<float>& out) {
  apply_controls();
  auto& s = state_;
  const std::size_t frames = in.size() / STEREO;
  const std::span<const float> whole = in.first(frames * STEREO);

  s.staging.clear();
  if (!s.input) {
    s.staging.insert(s.staging.end(), whole.begin(), whole.end());
  } else {
    Resample& r = *s.input;
    r.queue.push(whole);
    constexpr std::size_t chunk = INPUT_CHUNK_FRAMES * STEREO;
    // Only full chunks are converted, so one call may yield several chunks or none, and staging
    // collects them all.
    while (r.queue.size() >= chunk) {
      // A failed conversion contributes nothing for its chunk.
      (void)r.resampler.process_chunk(r.queue.front(chunk), s.staging);
      r.queue.pop(chunk);
    }
  }

  s.model_out.clear();
  run_model();

  if (!s.output) {
    s.out_queue.push(s.model_out);
  } else {
    Resample& r = *s.output;
    r.queue.push(s.model_out);
    constexpr std::size_t chunk = OUTPUT_CHUNK_FRAMES * STEREO;
    // model_out holds whole hops and the output chunk is one hop, so this queue drains completely
    // in each call.
    while (r.queue.size() >= chunk) {
      // The whole of converted is pushed below, so a previous chunk left in it would be played
      // twice.
      s.converted.clear();
      if (r.resampler.process_chunk(r.queue.front(chunk), s.converted)) s.out_queue.push(s.converted);
      r.queue.pop(chunk);
    }
  }

  const std::size_t available = std::min(s.out_queue.size() / STEREO, frames) * STEREO;
  const auto ready = s.out_queue.front(available);
  out.insert(out.end(), ready.begin(), ready.end());
  s.out_queue.pop(available);
  // Keeps the promised length: if 1000 of 1024 frames are ready, the last 24 are silence.
  out.resize(out.size() + (frames * STEREO - available), 0.0f);
}

NoiseSuppressorControls NoiseSuppressorEffect::controls_from(const graph::NoiseSuppressorData& data) {
  NoiseSuppressorControls controls;
  auto& c = controls.cells();
  c.attenuation_limit_db.store(data.attenuation_limit_db);
  // A beta of -1 is stored as 0, and build then leaves the post filter off.
  c.post_filter_beta.store(std::max(data.post_filter_beta, 0.0f));
  c.min_thresh_db.store(data.min_thresh_db);
  c.max_erb_thresh_db.store(data.max_erb_thresh_db);
  c.max_df_thresh_db.store(data.max_df_thresh_db);
  return controls;
}

std::pair<NoiseSuppressorEffect, EffectControl> NoiseSuppressorEffect::create(const graph::NoiseSuppressorData& data,
                                                                              std::uint32_t sample_rate, bool offload) {
  NoiseSuppressorControls controls = controls_from(data);
  // The effect takes its handle before controls is moved into the EffectControl, so both refer to
  // the same cells.
  NoiseSuppressorEffect effect = from_state(controls, sample_rate, offload);
  return {std::move(effect), EffectControl(std::move(controls))};
}

NoiseSuppressorEffect NoiseSuppressorEffect::from_state(const NoiseSuppressorControls& controls,
                                                        std::uint32_t sample_rate, bool offload) {
  return from_state(controls, sample_rate, offload, [](const EngineParams& p) { return create_engine(p); });
}

// Starts from a pass-through effect with zero latency, which is what the caller gets when build
// returns null.
NoiseSuppressorEffect NoiseSuppressorEffect::from_state(const NoiseSuppressorControls& controls,
                                                        std::uint32_t sample_rate, bool offload,
                                                        const EngineFactory& make_engine) {
  NoiseSuppressorEffect effect;
  std::unique_ptr<ModelWorker> worker = ModelWorker::build(controls, sample_rate, make_engine);
  if (!worker) return effect;
  // Read before the worker is moved into the offload below, after which this pointer is empty.
  effect.latency_frames_ = worker->latency_frames();
  if (offload) {
    auto spawned = offload::Offload::spawn("noise_suppressor", std::move(worker), STEREO);
    if (spawned) {
      effect.form_ = Form::Offloaded;
      effect.latency_frames_ += offload::BLOCK_FRAMES;
      effect.offload_ = std::make_unique<offload::Offload>(std::move(*spawned));
      return effect;
    }
    // A failed spawn hands the processor back in its error. The downcast holds because a
    // ModelWorker was passed in, and the effect then runs it inline.
    worker.reset(static_cast<ModelWorker*>(spawned.error().release()));
  }
  effect.form_ = Form::Inline;
  effect.worker_ = std::move(worker);
  effect.out_.reserve(INLINE_OUT_SAMPLES);
  return effect;
}

void NoiseSuppressorEffect::process(std::span<float> block, std::size_t frames) noexcept {
  // Rounds down to whole frames: a block of 101 samples with 1024 frames asked for gives 100, and
  // the last sample is left alone.
  const std::size_t n = std::min(block.size(), frames * STEREO) / STEREO * STEREO;
  const std::span<float> used = block.first(n);
  switch (form_) {
    case Form::PassThrough:
      break;
    case Form::Offloaded:
      offload_->process(used);
      break;
    case Form::Inline:
      // The worker appends, so out_ must be empty first; it then holds exactly n samples and fits
      // the copy back.
      out_.clear();
      worker_->process(used, out_);
      std::ranges::copy(out_, used.begin());
      break;
  }
}

}  // namespace tavrin::audio::effects::noise_suppressor
