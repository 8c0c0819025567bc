// Producer and consumer on real threads; run under ThreadSanitizer as well.

#include "audio/streams/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin::audio::streams {
namespace {

// One side's count of moves, rung after each. A side that finds nothing to do waits until the
// other side has moved since it looked: a short spin catches a side running on another core
// within microseconds, then it sleeps. Yielding instead hands a whole time slice to some other
// process of a loaded machine on every turn, and the test crawls.
class Bell {
 public:
  std::uint32_t seen() const { return moves_.load(std::memory_order_acquire); }
  void ring() {
    moves_.fetch_add(1, std::memory_order_release);
    moves_.notify_all();
  }
  void wait_past(std::uint32_t seen) const {
    for (int spin = 0; spin < 20000; ++spin) {
      if (moves_.load(std::memory_order_acquire) != seen) return;
    }
    moves_.wait(seen, std::memory_order_acquire);
  }

 private:
  std::atomic<std::uint32_t> moves_{0};
};

// Sample values are their stream positions; they stay exact in a float below 2^24.
constexpr std::uint32_t TOTAL = 3'000'000;

TEST(SpscRingStress, EverySampleArrivesOnceInOrderAcrossWraps) {
  auto [tx, rx] = sample_ring(997);  // prime: the wrap point moves through every offset
  Bell pushed, popped;
  std::jthread producer([tx = std::move(tx), &pushed, &popped]() mutable {
    std::vector<float> chunk(300);
    std::uint32_t next = 0, step = 0;
    while (next < TOTAL) {
      const std::size_t want = std::min<std::size_t>(1 + (step++ * 37) % chunk.size(), TOTAL - next);
      for (std::size_t i = 0; i < want; ++i) chunk[i] = static_cast<float>(next + i);
      const std::uint32_t seen = popped.seen();
      const std::size_t n = tx.push(std::span(chunk).first(want));
      ASSERT_LE(tx.queued(), tx.capacity());
      next += static_cast<std::uint32_t>(n);
      if (n == 0) {
        popped.wait_past(seen);
      } else {
        pushed.ring();
      }
    }
  });
  std::vector<float> out(256);
  std::uint32_t expected = 0, step = 0;
  while (expected < TOTAL) {
    const std::uint32_t seen = pushed.seen();
    const std::size_t n = rx.pop(std::span(out).first(1 + (step++ * 53) % out.size()));
    for (std::size_t i = 0; i < n; ++i, ++expected) ASSERT_EQ(out[i], static_cast<float>(expected));
    ASSERT_LE(rx.queued() + rx.free_space(), rx.capacity());
    if (n == 0) {
      pushed.wait_past(seen);
    } else {
      popped.ring();
    }
  }
  producer.join();
  EXPECT_FALSE(rx.producer_alive());
  EXPECT_EQ(rx.queued(), 0u);
}

TEST(SpscRingStress, SkipAllWhileTheProducerWritesNeverRepeatsOrReorders) {
  auto [tx, rx] = sample_ring(4096);
  std::atomic<bool> done{false};
  Bell pushed, popped;
  std::jthread producer([tx = std::move(tx), &done, &pushed, &popped]() mutable {
    std::vector<float> chunk(128);
    std::uint32_t next = 0;
    while (next < TOTAL) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(next + i);
      const std::uint32_t seen = popped.seen();
      const std::size_t n = tx.push(std::span(chunk).first(std::min<std::size_t>(chunk.size(), TOTAL - next)));
      next += static_cast<std::uint32_t>(n);
      if (n == 0) {
        popped.wait_past(seen);
      } else {
        pushed.ring();
      }
    }
    done = true;
    pushed.ring();
  });
  std::vector<float> out(200);
  std::uint64_t received = 0, skipped = 0;
  float last = -1.0f;
  for (int round = 0; !done || rx.queued() != 0; ++round) {
    const std::uint32_t seen = pushed.seen();
    if (round % 7 == 0) {
      const std::size_t n = rx.skip_all();
      skipped += n;
      if (n != 0) popped.ring();
      continue;
    }
    const std::size_t n = rx.pop(out);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_GT(out[i], last);
      last = out[i];
    }
    received += n;
    if (n == 0) {
      pushed.wait_past(seen);
    } else {
      popped.ring();
    }
  }
  EXPECT_EQ(received + skipped, TOTAL);
}

// The shape of a worker's graph hand-over: new items one way, replaced ones back, freed by the
// side that made them.
TEST(SpscRingStress, OwningItemsGoOutAndComeBackForFreeing) {
  constexpr int count = 20000;
  auto [swap_tx, swap_rx] = make_ring<std::unique_ptr<int>>(2);
  auto [retire_tx, retire_rx] = make_ring<std::unique_ptr<int>>(2);
  Bell owner, worker_moves;
  std::jthread worker(
      [swap_rx = std::move(swap_rx), retire_tx = std::move(retire_tx), &owner, &worker_moves]() mutable {
        auto current = std::make_unique<int>(-1);
        int expected = 0;
        while (expected < count) {
          const std::uint32_t seen = owner.seen();
          if (auto next = swap_rx.try_pop()) {
            ASSERT_EQ(**next, expected++);
            std::unique_ptr<int> old = std::exchange(current, std::move(*next));
            for (std::uint32_t before = owner.seen(); !retire_tx.try_push(std::move(old)); before = owner.seen()) {
              owner.wait_past(before);
            }
            worker_moves.ring();
          } else {
            owner.wait_past(seen);
          }
        }
      });
  int sent = 0, retired = 0;
  while (retired < count) {
    const std::uint32_t seen = worker_moves.seen();
    bool moved = false;
    while (auto old = retire_rx.try_pop()) {
      ASSERT_EQ(**old, retired - 1);
      ++retired;
      moved = true;
    }
    if (sent < count) {
      auto graph = std::make_unique<int>(sent);
      if (swap_tx.try_push(std::move(graph))) {
        ++sent;
        moved = true;
      } else {
        ASSERT_NE(graph, nullptr);
      }
    }
    if (moved) {
      owner.ring();
    } else {
      worker_moves.wait_past(seen);
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::streams
