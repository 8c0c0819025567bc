// Producer and consumer on real threads; run under ThreadSanitizer as well.

#include "audio/streams/spsc_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tavrin::audio::streams {
namespace {

// Sample values are their stream positions; they stay exact in a float below 2^24.
constexpr std::uint32_t TOTAL = 3'000'000;

TEST(SpscRingStress, EverySampleArrivesOnceInOrderAcrossWraps) {
  auto [tx, rx] = sample_ring(997);  // prime: the wrap point moves through every offset
  std::jthread producer([tx = std::move(tx)]() mutable {
    std::vector<float> chunk(300);
    std::uint32_t next = 0, step = 0;
    while (next < TOTAL) {
      const std::size_t want = std::min<std::size_t>(1 + (step++ * 37) % chunk.size(), TOTAL - next);
      for (std::size_t i = 0; i < want; ++i) chunk[i] = static_cast<float>(next + i);
      const std::size_t n = tx.push(std::span(chunk).first(want));
      ASSERT_LE(tx.queued(), tx.capacity());
      next += static_cast<std::uint32_t>(n);
      if (n == 0) std::this_thread::yield();
    }
  });
  std::vector<float> out(256);
  std::uint32_t expected = 0, step = 0;
  while (expected < TOTAL) {
    const std::size_t n = rx.pop(std::span(out).first(1 + (step++ * 53) % out.size()));
    for (std::size_t i = 0; i < n; ++i, ++expected) ASSERT_EQ(out[i], static_cast<float>(expected));
    ASSERT_LE(rx.queued() + rx.free_space(), rx.capacity());
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_FALSE(rx.producer_alive());
  EXPECT_EQ(rx.queued(), 0u);
}

TEST(SpscRingStress, SkipAllWhileTheProducerWritesNeverRepeatsOrReorders) {
  auto [tx, rx] = sample_ring(4096);
  std::atomic<bool> done{false};
  std::jthread producer([tx = std::move(tx), &done]() mutable {
    std::vector<float> chunk(128);
    std::uint32_t next = 0;
    while (next < TOTAL) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(next + i);
      const std::size_t n = tx.push(std::span(chunk).first(std::min<std::size_t>(chunk.size(), TOTAL - next)));
      next += static_cast<std::uint32_t>(n);
      if (n == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<float> out(200);
  std::uint64_t received = 0, skipped = 0;
  float last = -1.0f;
  for (int round = 0; !done || rx.queued() != 0; ++round) {
    if (round % 7 == 0) {
      skipped += rx.skip_all();
      continue;
    }
    const std::size_t n = rx.pop(out);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_GT(out[i], last);
      last = out[i];
    }
    received += n;
    if (n == 0) std::this_thread::yield();
  }
  EXPECT_EQ(received + skipped, TOTAL);
}

// The shape of a worker's graph hand-over: new items one way, replaced ones back, freed by the
// side that made them.
TEST(SpscRingStress, OwningItemsGoOutAndComeBackForFreeing) {
  constexpr int count = 20000;
  auto [swap_tx, swap_rx] = make_ring<std::unique_ptr<int>>(2);
  auto [retire_tx, retire_rx] = make_ring<std::unique_ptr<int>>(2);
  std::jthread worker([swap_rx = std::move(swap_rx), retire_tx = std::move(retire_tx)]() mutable {
    auto current = std::make_unique<int>(-1);
    int expected = 0;
    while (expected < count) {
      if (auto next = swap_rx.try_pop()) {
        ASSERT_EQ(**next, expected++);
        std::unique_ptr<int> old = std::exchange(current, std::move(*next));
        while (!retire_tx.try_push(std::move(old))) std::this_thread::yield();
      } else {
        std::this_thread::yield();
      }
    }
  });
  int sent = 0, retired = 0;
  while (retired < count) {
    while (auto old = retire_rx.try_pop()) {
      ASSERT_EQ(**old, retired - 1);
      ++retired;
    }
    if (sent < count) {
      auto graph = std::make_unique<int>(sent);
      if (swap_tx.try_push(std::move(graph))) ++sent;
      else ASSERT_NE(graph, nullptr);
    }
    std::this_thread::yield();
  }
}

}  // namespace
}  // namespace tavrin::audio::streams
