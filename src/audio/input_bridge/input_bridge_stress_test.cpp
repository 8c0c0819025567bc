// The bridge under real threads, consumers attached and detached while audio flows; run under
// ThreadSanitizer as well.

#include "audio/input_bridge/input_bridge.h"

#include "audio/health/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tavrin::audio::input_bridge {
namespace {

using namespace std::chrono_literals;

// Stereo frames whose samples are their stream positions (exact in a float below 2^24).
constexpr std::size_t BLOCK = 512;
constexpr std::uint32_t BLOCKS = 3000;
// The producers run at least BLOCKS blocks and on until this many consumers have come, so that
// the churn is exercised however the threads are scheduled (a loaded machine, a sanitizer).
constexpr std::size_t MIN_CONSUMERS = 11;
std::atomic<std::size_t> g_consumers_made{0};
bool more_blocks(std::uint32_t b) {
  // Sample values stay below 2^24, where floats still hold every integer.
  return b < BLOCKS || (g_consumers_made.load() < MIN_CONSUMERS && b < 32000);
}

void fill_block(std::vector<float>& block, std::uint32_t index) {
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(index * BLOCK + i);
}

// A reader thread on one consumer ring: checks what arrives and counts it, until the ring's
// producer is gone and the ring is empty.
struct Reader {
  CaptureStats stats;
  std::size_t slot = 0;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> gaps{0};  // samples missing between consecutive reads
  std::atomic<bool> faulty{false};
  std::jthread thread;

  void start(streams::SampleConsumer ring) {
    thread = std::jthread([this, ring = std::move(ring)]() mutable {
      std::vector<float> out(333);  // odd: reads end mid-frame too
      double last = -1;
      for (;;) {
        const bool producer_gone = !ring.producer_alive();
        const std::size_t n = ring.pop(out);
        for (std::size_t i = 0; i < n; ++i) {
          const double v = out[i];
          if (v <= last) faulty = true;  // repeated or reordered
          if (v != last + 1) {
            if (static_cast<std::uint64_t>(v) % 2 != 0) faulty = true;  // starts mid-frame
            if (last >= 0) gaps += static_cast<std::uint64_t>(v - last - 1);
          }
          last = v;
        }
        received += n;
        if (n == 0) {
          if (producer_gone) return;
          std::this_thread::sleep_for(50us);
        }
      }
    });
  }
};

// Adds and removes consumers from the control thread while `produce` runs on its own thread;
// returns every reader once all have finished.
template <typename Produce>
std::vector<std::unique_ptr<Reader>> churn(std::size_t ring_capacity, Produce produce) {
  auto [tx, rx] = broadcast_channel();
  g_consumers_made.store(0);
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<Reader*> attached;
  auto attach = [&, &tx = tx] {
    auto [p, c] = streams::sample_ring(ring_capacity);
    auto r = std::make_unique<Reader>();
    auto added = tx.add(std::move(p));
    if (!added) return;  // command ring momentarily full: try again later
    r->slot = added->first;
    r->stats = added->second;
    r->start(std::move(c));
    attached.push_back(r.get());
    readers.push_back(std::move(r));
    g_consumers_made.store(readers.size());
  };
  for (int i = 0; i < 3; ++i) attach();
  std::atomic<bool> done{false};
  std::jthread producer([&done, &produce, rx = std::move(rx)]() mutable {
    produce(rx);
    done = true;
  });  // rx, with every slot still attached, is dropped at the end of the producer thread
  for (unsigned step = 0; !done; ++step) {
    if (attached.size() < 6 && step % 3 != 2) {
      attach();
    } else if (!attached.empty()) {
      const std::size_t victim = (step * 7) % attached.size();
      if (tx.remove(attached[victim]->slot)) attached.erase(attached.begin() + static_cast<long>(victim));
    }
    std::this_thread::sleep_for(300us);
  }
  producer.join();
  return readers;  // the control half goes now, releasing the consumers still parked in it
}

TEST(InputBridgeStress, CapturePushLosesOnlyWhatItCounts) {
  const std::uint64_t overrun_before = health::CAPTURE_RING_OVERRUN_SAMPLES.load();
  auto readers = churn(4 * BLOCK + 6, [](BroadcastRx& rx) {
    std::vector<float> block(BLOCK);
    for (std::uint32_t b = 0; more_blocks(b); ++b) {
      fill_block(block, b);
      rx.capture_push(block, 2);
      if (b % 4 == 0) std::this_thread::sleep_for(20us);
    }
  });
  ASSERT_GE(readers.size(), MIN_CONSUMERS);
  std::uint64_t dropped = 0;
  for (auto& r : readers) {
    r->thread.join();
    EXPECT_FALSE(r->faulty.load());
    EXPECT_EQ(r->received.load(), r->stats.pushed->load());
    EXPECT_EQ((r->stats.pushed->load() + r->stats.dropped->load()) % BLOCK, 0u);
    EXPECT_LE(r->gaps.load(), r->stats.dropped->load());
    dropped += r->stats.dropped->load();
  }
  EXPECT_EQ(health::CAPTURE_RING_OVERRUN_SAMPLES.load() - overrun_before, dropped);
}

// The file-reader path waits only while no consumer can take the block; one that has no room
// while another has taken it all loses the rest, counted, and never a part of a frame.
TEST(InputBridgeStress, BroadcastBlockingLosesOnlyWhatItCounts) {
  const std::atomic<bool> no_stop{false};
  const std::uint64_t lost_before = health::FANOUT_DROPPED_SAMPLES.load();
  auto readers = churn(2 * BLOCK, [&no_stop](BroadcastRx& rx) {
    std::vector<float> block(BLOCK);
    for (std::uint32_t b = 0; more_blocks(b); ++b) {
      fill_block(block, b);
      rx.broadcast_blocking(block, 2, no_stop, no_stop, 100us);
    }
  });
  ASSERT_GE(readers.size(), MIN_CONSUMERS);
  std::uint64_t dropped = 0;
  for (auto& r : readers) {
    r->thread.join();
    EXPECT_FALSE(r->faulty.load());
    EXPECT_EQ(r->received.load(), r->stats.pushed->load());
    EXPECT_LE(r->gaps.load(), r->stats.dropped->load());
    dropped += r->stats.dropped->load();
  }
  EXPECT_EQ(health::FANOUT_DROPPED_SAMPLES.load() - lost_before, dropped);
}

}  // namespace
}  // namespace tavrin::audio::input_bridge
