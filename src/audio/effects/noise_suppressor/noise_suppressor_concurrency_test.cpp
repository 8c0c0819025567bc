// The control side writes the cells while the model runs on its offload worker: every value is
// read whole, and the worker's engine sees only values that were written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/effects/noise_suppressor/noise_suppressor.h"

namespace tavrin::audio::effects::noise_suppressor {
namespace {

// Shared between the offload worker's thread, which writes it, and the test's thread, which reads
// it, hence the atomics.
struct Seen {
  std::atomic<std::size_t> hops{0};
  std::atomic<bool> odd_value{false};
};

// Checks each threshold it is given against the values the writer uses.
class CheckingEngine final : public SpeechEnhancer {
 public:
  explicit CheckingEngine(Seen& seen) : seen_(seen) {}
  bool process_hop(std::span<const float, HOP> in, std::span<float, HOP> out) noexcept override {
    std::ranges::copy(in, out.begin());
    seen_.hops.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::size_t delay_samples() const noexcept override { return 0; }
  void set_atten_lim(float db) noexcept override { check(db); }
  void set_post_filter_beta(float) noexcept override {}
  void set_thresholds(float, float, float max_df) noexcept override { check(max_df); }

 private:
  // 40 is the starting limit; the writer then alternates the limit between 20 and 40 and the DF
  // threshold between 10 and 20. A bad value sets a flag that is not cleared again.
  void check(float v) noexcept {
    if (v != 10.0f && v != 20.0f && v != 40.0f) seen_.odd_value.store(true, std::memory_order_relaxed);
  }
  Seen& seen_;
};

TEST(NoiseSuppressorConcurrency, ControlWritesWhileTheModelRunsOffloaded) {
  // Declared before the effect so that it outlives the engine, which keeps a reference to it.
  Seen seen;
  graph::NoiseSuppressorData data;
  data.attenuation_limit_db = 40.0f;
  const auto controls = NoiseSuppressorEffect::controls_from(data);
  auto effect = NoiseSuppressorEffect::from_state(
      controls, 48000, true, [&seen](const EngineParams&) -> std::expected<EngineBox, std::string> {
        return std::make_unique<CheckingEngine>(seen);
      });
  // Asserted before the writer thread starts: leaving the test with a thread still joinable would
  // terminate the program.
  ASSERT_EQ(effect.form(), NoiseSuppressorEffect::Form::Offloaded);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      controls.cells().max_df_thresh_db.store(i % 2 == 0 ? 10.0f : 20.0f);
      controls.cells().attenuation_limit_db.store(i % 2 == 0 ? 20.0f : 40.0f);
      std::this_thread::yield();
    }
  });
  std::vector<float> block(2048, 0.25f);
  // The deadline keeps a stalled worker from hanging the test. 200 hops of 480 need about 94
  // blocks of 1024 frames.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.hops.load() < 200 && std::chrono::steady_clock::now() < deadline) {
    effect.process(block, 1024);
    std::this_thread::yield();
  }
  stop.store(true);
  // Joined before controls and stop go out of scope, since the thread uses both by reference.
  writer.join();
  EXPECT_GE(seen.hops.load(), 200u);
  EXPECT_FALSE(seen.odd_value.load());
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_suppressor
