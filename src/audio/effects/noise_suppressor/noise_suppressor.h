#pragma once

// The "noiseSuppressor" effect node. NoiseSuppressorEffect is what the output graph runs;
// ModelWorker does the work: it mixes the stereo block to mono, brings it to the engine's 48 kHz,
// runs the engine hop by hop, brings the result back to the node rate and hands out the same
// enhanced audio on both channels. Normally it runs on an offload worker ("noise_suppressor"),
// so the output's real-time thread never waits for the engine; inline it runs on the caller's
// thread; when the engine or a resampler cannot be made, the effect leaves audio unchanged.
//
// Latency: the output queue starts with 480 frames of silence at 48000 Hz (992 frames at other
// rates), then the engine's own delay, plus one block of 1024 frames when offloaded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/effects/effect_control.h"
#include "audio/effects/noise_suppressor/speech_enhancer.h"
#include "audio/effects/offload/offload.h"
#include "audio/graph/effect_records.h"
#include "audio/resample/multi_resampler.h"

namespace tavrin::audio::effects::noise_suppressor {

// The five cells shared with the effect registry; a copy is a second handle on the same cells.
using NoiseSuppressorControls = NoiseSuppressorControl;

inline constexpr std::size_t QUEUE_ROOM = 8192;
inline constexpr std::size_t INPUT_CHUNK_FRAMES = 512;
inline constexpr std::size_t OUTPUT_CHUNK_FRAMES = HOP;

// Float FIFO over storage made at construction; it grows only when asked to hold more than it
// has room for.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t room) : buf_(room) {}

  std::size_t size() const noexcept { return tail_ - head_; }
  std::span<const float> front(std::size_t n) const noexcept { return {buf_.data() + head_, n}; }
  void pop(std::size_t n) noexcept;
  // Room for `n` more samples at the back, counted as queued.
  std::span<float> append(std::size_t n);
  void push(std::span<const float> samples);

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// One direction of rate conversion with the queue in front of it.
struct Resample {
  resample::MultiResampler resampler;
  SampleQueue queue;
};

struct ModelState {
  EngineBox engine;
  std::size_t hop_size = HOP;
  std::optional<Resample> input;   // node rate -> 48 kHz, absent at 48 kHz
  std::optional<Resample> output;  // 48 kHz -> node rate, absent at 48 kHz
  std::vector<float> staging;      // stereo at 48 kHz
  SampleQueue model_queue;         // mono at 48 kHz
  std::vector<float> model_out;    // stereo at 48 kHz
  std::vector<float> converted;    // stereo at the node rate, one output chunk
  SampleQueue out_queue;           // stereo at the node rate
  std::array<float, HOP> hop_in{};
  std::array<float, HOP> hop_out{};
};

class ModelWorker final : public offload::BlockProcessor {
 public:
  // Creates the engine from the cells' values and, away from 48 kHz, the two resamplers; logs
  // "NoiseSuppressor model init failed: {}" or "NoiseSuppressor resampler init failed: {}" and
  // returns null when one of them cannot be made.
  static std::unique_ptr<ModelWorker> build(const NoiseSuppressorControls& controls, std::uint32_t sample_rate,
                                            const EngineFactory& make_engine);

  // Interleaved stereo in; exactly ⌊n / 2⌋ frames appended to `out` (an odd last sample is
  // dropped). RT on whichever thread runs it: no allocation while the blocks stay within 1024
  // frames, no lock, no logging.
  void process(std::span<const float> in, std::vector<float>& out) override;

  // Frames by which the output follows the input: the pre-filled silence, the engine's delay and,
  // away from 48 kHz, the two resamplers'.
  std::size_t latency_frames() const noexcept { return latency_frames_; }

 private:
  struct Applied {
    std::array<float, 5> values{};
  };
  ModelWorker(NoiseSuppressorControls controls, ModelState state, Applied applied, std::size_t latency) noexcept;

  void apply_controls() noexcept;
  void run_model();

  NoiseSuppressorControls controls_;
  ModelState state_;
  Applied applied_;
  std::size_t latency_frames_;
};

class NoiseSuppressorEffect {
 public:
  enum class Form : std::uint8_t { Offloaded, Inline, PassThrough };

  // The cells from a node's record: the limit and thresholds as given, beta raised to 0.
  static NoiseSuppressorControls controls_from(const graph::NoiseSuppressorData& data);
  // A new node: its cells from the record and the effect on them.
  static std::pair<NoiseSuppressorEffect, EffectControl> create(const graph::NoiseSuppressorData& data,
                                                                std::uint32_t sample_rate, bool offload);
  // An effect on existing cells (a rebuild keeps them); `offload` runs the model on a worker.
  static NoiseSuppressorEffect from_state(const NoiseSuppressorControls& controls, std::uint32_t sample_rate,
                                          bool offload);
  static NoiseSuppressorEffect from_state(const NoiseSuppressorControls& controls, std::uint32_t sample_rate,
                                          bool offload, const EngineFactory& make_engine);

  // RT. Replaces the first frames × 2 samples of `block` (fewer when the block is shorter) with
  // the processed stereo audio; pass-through leaves them.
  void process(std::span<float> block, std::size_t frames) noexcept;

  Form form() const noexcept { return form_; }
  // The delay the effect adds, in frames: the worker's and, offloaded, one block more.
  std::size_t latency_frames() const noexcept { return latency_frames_; }

 private:
  NoiseSuppressorEffect() = default;

  Form form_ = Form::PassThrough;
  std::size_t latency_frames_ = 0;
  std::unique_ptr<offload::Offload> offload_;
  std::unique_ptr<ModelWorker> worker_;
  std::vector<float> out_;
};

}  // namespace tavrin::audio::effects::noise_suppressor
