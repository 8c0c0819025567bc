#include "audio/effects/offload/offload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavrin::audio::effects::offload {
namespace {

class Identity : public BlockProcessor {
 public:
  void process(std::span<const float> in, std::vector<float>& out) override { out.insert(out.end(), in.begin(), in.end()); }
};

// The real-time side and the worker hammer both rings: blocks of varying length carry a running
// sample counter, and whatever comes back must be that counter in order, with zeros only where the
// worker had not delivered yet (and never a torn frame).
TEST(OffloadStress, BothRingsUnderLoad) {
  constexpr std::size_t width = 2;
  for (int round = 0; round < 3; ++round) {
    auto offload = Offload::spawn("stress", std::make_unique<Identity>(), width);
    ASSERT_TRUE(offload.has_value());
    float next_in = 1.0f;
    float expect = 1.0f;
    std::vector<float> block;
    for (int k = 0; k < 3000; ++k) {
      const std::size_t frames = 1 + static_cast<std::size_t>((k * 37) % 1024);
      block.resize(frames * width);
      for (std::size_t f = 0; f < frames; ++f) {
        block[f * width] = next_in;
        block[f * width + 1] = -next_in;
        next_in += 1.0f;
      }
      offload->process(block);
      for (std::size_t f = 0; f < frames; ++f) {
        const float left = block[f * width];
        ASSERT_EQ(block[f * width + 1], -left) << "torn frame";
        if (left == 0.0f) continue;
        // After a starved stretch the worker's output picks up where it left off.
        ASSERT_GE(left, expect);
        expect = left + 1.0f;
      }
      if (k % 64 == 0) std::this_thread::yield();
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::effects::offload
