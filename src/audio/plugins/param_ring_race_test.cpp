// A writer hammering pushes while readers drain: every delivered pair must be one the writer
// pushed (value tied to id), in increasing push order per reader.

#include "audio/plugins/param_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrin::audio::plugins::param_ring {
namespace {

TEST(ParamRingRace, ReadersNeverSeeATornEntry) {
  auto ring = ParamRing::create();
  constexpr std::uint32_t PUSHES = 200000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> delivered{0};
  // The writer starts once both cursors exist: a cursor made after the last push would see nothing.
  std::atomic<int> ready{0};

  auto reader = [&] {
    ParamCursor cursor(*ring);
    ready.fetch_add(1);
    ready.notify_all();
    std::int64_t last = -1;
    auto take = [&](std::uint32_t id, double v) {
      if (v != static_cast<double>(id) * 3.0 + 0.5 || static_cast<std::int64_t>(id) <= last) bad.fetch_add(1);
      last = id;
      delivered.fetch_add(1, std::memory_order_relaxed);
    };
    while (!done.load(std::memory_order_acquire)) cursor.drain(*ring, take);
    while (cursor.drain(*ring, take) > 0) {
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread writer([&] {
    for (int seen = ready.load(); seen < 2; seen = ready.load()) ready.wait(seen);
    for (std::uint32_t i = 0; i < PUSHES; ++i) ring->push(i, static_cast<double>(i) * 3.0 + 0.5);
    done.store(true, std::memory_order_release);
  });
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(delivered.load(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::plugins::param_ring
