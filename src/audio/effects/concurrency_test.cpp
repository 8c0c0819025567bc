// The handles shared between the real-time writers and the meter thread, exercised from both
// sides at once (built under ThreadSanitizer too).

#include "audio/effects/effect.h"
#include "audio/effects/effect_control.h"
#include "audio/effects/gain.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/waveform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin::audio::effects {
namespace {

TEST(SharedHandles, WaveformSnapshotsSeeWholeBlocksWhileATapWrites) {
  const waveform::WaveformHandle handle("s", 48000, waveform::SPECTRUM_FRAMES);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> block(2 * BLOCK_FRAMES);
    for (int b = 1; b <= 3000; ++b) {
      std::fill(block.begin(), block.end(), static_cast<float>(b));
      handle.tap(block);
    }
    done.store(true);
  });
  int snapshots = 0;
  while (!done.load() || snapshots < 10) {
    const auto snap = handle.snapshot();
    ++snapshots;
    if (snap.channels != 2) continue;  // before the first block
    ASSERT_EQ(snap.samples.size(), 2 * waveform::SPECTRUM_FRAMES);
    for (std::size_t chunk = 0; chunk < 4; ++chunk) {
      const float* first = snap.samples.data() + chunk * 2 * BLOCK_FRAMES;
      for (std::size_t i = 0; i < 2 * BLOCK_FRAMES; ++i) ASSERT_EQ(first[i], first[0]);
      if (chunk > 0) {
        ASSERT_LE(first[-1], first[0]);
      }
    }
  }
  writer.join();
  // Blocks that met the reader's lock were skipped; an uncontended one is always recorded.
  handle.tap(std::vector<float>(2 * BLOCK_FRAMES, 3001.0f));
  EXPECT_EQ(handle.snapshot().samples.back(), 3001.0f);
}

TEST(SharedHandles, MeterAndParameterCellsCrossThreadsWithoutRaces) {
  const level_meter::MeterHandle meter("m");
  const GainControl control;
  control.store_number("gainDb", 0.0f);
  gain::GainEffect effect(control);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::vector<float> block(2 * BLOCK_FRAMES);
    for (int b = 0; b < 2000; ++b) {
      std::fill(block.begin(), block.end(), 0.5f);
      effect.process(block);
      level_meter::update_meter(meter, block, 2);
    }
    done.store(true);
  });
  float last_peak = 0.0f;
  for (int i = 0; !done.load(); ++i) {
    control.store_number("gainDb", i % 2 == 0 ? -6.0f : 0.0f);
    const auto reading = meter.snapshot_and_decay();
    if (!reading.peaks.empty()) last_peak = reading.peaks[0];
    EXPECT_LE(last_peak, 0.5f * 1.0001f);  // a ramp may drift a few float steps past its end
  }
  worker.join();
}

}  // namespace
}  // namespace tavrin::audio::effects
