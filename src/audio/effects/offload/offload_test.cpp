/*
 * Checks the offload from the caller's side, with small processors that echo, run ahead, block or
 * throw on the worker. Health counters are shared by the whole process, so the tests take a
 * reading first and compare differences. Because the worker runs at its own pace, they wait on a
 * condition, such as the number of returned samples or a flag set inside the processor, before
 * asserting what depends on it. Raw pointers into a processor are usable only while the worker
 * still owns it.
 */
#include "audio/effects/offload/offload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/health/health.h"
#include "logs/capture.h"
#include "runtime/thread_name.h"
#include "tests/support/counting_scope.h"

namespace tavrin::audio::effects::offload {
namespace {

constexpr std::size_t WIDTH = 2;
// One full block in samples, 2 * 1024 = 2048, the same amount spawn puts in the return ring as
// silence.
constexpr std::size_t BLOCK = WIDTH * BLOCK_FRAMES;

// Waits for `done` with a generous deadline, never a fixed sleep.
template <typename F>
bool eventually(F done) {
  // The ten seconds are a ceiling for failure, not a delay: a condition that already holds returns
  // at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Starvation and resync counts change inside process, which these tests call on their own thread,
// so relaxed loads see the latest values.
std::uint64_t read(const health::Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Returns its input; remembers the thread it ran on. With `burst`, its first call returns the
// input followed by two blocks of 7s, as a processor whose output runs ahead would.
class Identity : public BlockProcessor {
 public:
  explicit Identity(bool burst = false) : burst_(burst) {}
  void process(std::span<const float> in, std::vector<float>& out) override {
    // The name is stored on the worker's first call; the test reads it only after processed audio
    // has come back.
    if (calls_++ == 0) thread_name_ = runtime::current_thread_name();
    out.insert(out.end(), in.begin(), in.end());
    // The counter was raised above, so 1 means the first call. A full block of 2048 samples gives
    // 2048 + 4096 = 6144 out.
    if (burst_ && calls_ == 1) out.insert(out.end(), 2 * in.size(), 7.0f);
  }
  std::string thread_name_;

 private:
  bool burst_;
  std::size_t calls_ = 0;
};

// Holds the worker inside its first call until released.
class Stalled : public BlockProcessor {
 public:
  void process(std::span<const float> in, std::vector<float>& out) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets wait_entered and release in. Both flags stay set, so
    // calls after the release pass straight through.
    changed_.wait(lock, [&] { return released_; });
    out.insert(out.end(), in.begin(), in.end());
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The flag is a reference to an atomic owned by the test, because the throw makes the worker
// destroy this processor while the test still polls the flag.
class Throws : public BlockProcessor {
 public:
  explicit Throws(std::atomic<bool>& entered) : entered_(entered) {}
  void process(std::span<const float>, std::vector<float>&) override {
    entered_.store(true);
    throw std::runtime_error("model broke");
  }

 private:
  std::atomic<bool>& entered_;
};

std::vector<float> block_of(float base) {
  std::vector<float> b(BLOCK);
  // Consecutive values make a shifted or repeated sample show up. The largest used here, about 1.9
  // million, is still exact in a float.
  std::iota(b.begin(), b.end(), base);
  return b;
}

std::size_t thread_count() {
  // On Linux this directory has one entry per thread of the process.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

TEST(Offload, IdentityReturnsEachBlockOneBlockLater) {
  auto identity = std::make_unique<Identity>();
  Identity* seen = identity.get();
  auto offload = Offload::spawn("test", std::move(identity), WIDTH);
  ASSERT_TRUE(offload.has_value());
  const std::uint64_t starved = read(health::OFFLOAD_STARVED_SAMPLES);
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    std::vector<float> block = block_of(static_cast<float>(k * 100000));
    offload->process(block);
    // Block 0 gets the pre-filled silence, block k the input of block k − 1.
    EXPECT_EQ(block, k == 0 ? std::vector<float>(BLOCK, 0.0f) : block_of(static_cast<float>((k - 1) * 100000)));
    // Waiting for the echo before the next push keeps a full block ready for each call, so a slow
    // worker cannot cause starvation here.
    ASSERT_TRUE(eventually([&] { return offload->returned() >= BLOCK; }));
  }
  EXPECT_EQ(read(health::OFFLOAD_STARVED_SAMPLES), starved) << "the pre-filled block is not starvation";
  EXPECT_EQ(seen->thread_name_, "offload:test");
}

TEST(Offload, StalledWorkerCountsStarvationPerBlock) {
  auto stalled = std::make_unique<Stalled>();
  Stalled* gate = stalled.get();
  auto offload = Offload::spawn("stalled", std::move(stalled), WIDTH);
  ASSERT_TRUE(offload.has_value());
  std::vector<float> block = block_of(1.0f);
  // This call uses up the pre-filled silence. With the worker then held in its first call, the
  // return ring stays empty and each later block is starved in full.
  offload->process(block);
  gate->wait_entered();
  const std::uint64_t starved = read(health::OFFLOAD_STARVED_SAMPLES);
  for (int k = 1; k <= 3; ++k) {
    block = block_of(1.0f);
    offload->process(block);
    EXPECT_EQ(block, std::vector<float>(BLOCK, 0.0f));
    EXPECT_EQ(read(health::OFFLOAD_STARVED_SAMPLES) - starved, static_cast<std::uint64_t>(k) * BLOCK);
    // Its own count, which the node's watcher reads.
    EXPECT_EQ(offload->starved()->load(), static_cast<std::uint64_t>(k) * BLOCK);
  }
  // Without the release the destructor would wait out STOP_TIMEOUT and leave the worker detached.
  gate->release();
}

TEST(Offload, ReturnRingRunningAheadIsResynchronised) {
  auto offload = Offload::spawn("burst", std::make_unique<Identity>(true), WIDTH);
  ASSERT_TRUE(offload.has_value());
  std::vector<float> block = block_of(1.0f);
  offload->process(block);
  // The first process call took the silence, so these 6144 samples are the echo followed by the
  // two blocks of 7s.
  ASSERT_TRUE(eventually([&] { return offload->returned() == 3 * BLOCK; }));
  const std::uint64_t dropped = read(health::OFFLOAD_RESYNC_DROPPED_SAMPLES);
  block = block_of(5000.0f);
  // The limit is 2048 for this request plus 2048 spare, 4096 in all; with 6144 waiting, 2048 are
  // skipped before the read.
  offload->process(block);
  // Of three blocks waiting, the oldest (block 0 itself) is dropped and the next one read.
  EXPECT_EQ(read(health::OFFLOAD_RESYNC_DROPPED_SAMPLES) - dropped, BLOCK);
  EXPECT_EQ(block, std::vector<float>(BLOCK, 7.0f));
}

TEST(Offload, PartialFramesAreCountedAsOverrun) {
  auto offload = Offload::spawn("partial", std::make_unique<Identity>(), WIDTH);
  ASSERT_TRUE(offload.has_value());
  const std::uint64_t overrun = read(health::OFFLOAD_RING_OVERRUN_SAMPLES);
  // 2047 samples are 1023 whole frames and one sample over, and that one is counted.
  std::vector<float> odd(BLOCK - 1, 1.0f);
  offload->process(odd);
  EXPECT_EQ(read(health::OFFLOAD_RING_OVERRUN_SAMPLES) - overrun, 1u);
  std::vector<float> empty;
  offload->process(empty);  // left alone, counts nothing

  // push_aligned on its own: a ring with room for 5 samples takes 2 whole stereo frames.
  auto [tx, rx] = streams::sample_ring(5);
  const std::vector<float> seven(7, 1.0f);
  // The smaller of 5 free and 7 offered is 5, rounded down to 4; the other 3 join the 1 already
  // counted.
  EXPECT_EQ(push_aligned(tx, seven, 2), 4u);
  EXPECT_EQ(read(health::OFFLOAD_RING_OVERRUN_SAMPLES) - overrun, 1u + 3u);
}

TEST(Offload, WidthZeroHandsTheProcessorBackWithoutAThread) {
  logs::Capture logs;
  auto processor = std::make_unique<Identity>();
  BlockProcessor* original = processor.get();
  const std::size_t threads = thread_count();
  auto refused = Offload::spawn("zero", std::move(processor), 0);
  ASSERT_FALSE(refused.has_value());
  // The same address shows that the caller gets its own processor back, not a copy.
  EXPECT_EQ(refused.error().get(), original);
  // The width is checked before any ring or thread is made.
  EXPECT_EQ(thread_count(), threads);
  EXPECT_TRUE(logs.has("offload: width must be at least 1"));
}

TEST(Offload, PanickedWorkerStarvesAndIsReportedOnDrop) {
  logs::Capture logs;
  {
    std::atomic<bool> entered{false};
    auto offload = Offload::spawn("throws", std::make_unique<Throws>(entered), WIDTH);
    ASSERT_TRUE(offload.has_value());
    std::vector<float> block = block_of(1.0f);
    offload->process(block);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The worker took block 0 and died; nothing ever comes back.
    const std::uint64_t starved = read(health::OFFLOAD_STARVED_SAMPLES);
    for (int k = 0; k < 3; ++k) {
      block = block_of(1.0f);
      offload->process(block);
      EXPECT_EQ(block, std::vector<float>(BLOCK, 0.0f));
    }
    EXPECT_EQ(read(health::OFFLOAD_STARVED_SAMPLES) - starved, 3 * BLOCK);
    // Until the drop the failure is only a flag in the shared state; the destructor logs this text
    // after joining the worker.
    EXPECT_FALSE(logs.has("offload: worker thread panicked"));
  }
  EXPECT_TRUE(logs.has("offload: worker thread panicked"));
}

TEST(Offload, DropDoesNotWaitForAWorkerStuckInItsProcessor) {
  logs::Capture logs;
  auto stalled = std::make_unique<Stalled>();
  Stalled* gate = stalled.get();
  const std::size_t stuck = stuck_workers();
  {
    auto offload = Offload::spawn("stuck", std::move(stalled), WIDTH);
    ASSERT_TRUE(offload.has_value());
    std::vector<float> block = block_of(1.0f);
    offload->process(block);
    // The drop must find the worker inside process. Otherwise it could see the stop flag before
    // taking the block and end in time.
    gate->wait_entered();
  }
  // The drop came back with the worker still inside process; it is counted and reported.
  EXPECT_EQ(stuck_workers(), stuck + 1);
  EXPECT_EQ(stuck_workers("stuck"), 1u);
  EXPECT_EQ(stuck_workers("counted"), 0u);
  // The text carries the full thread name and STOP_TIMEOUT, so changing either means changing this
  // line.
  EXPECT_TRUE(logs.has("offload: worker offload:stuck did not stop within 1000 ms; left running detached"));
  // Let go, the worker ends on its own and releases what it owned (the gate with it).
  gate->release();
  // The gate must not be used from here on: the worker destroys the processor before it takes
  // itself out of the count.
  EXPECT_TRUE(eventually([&] { return stuck_workers() == stuck; }));
  EXPECT_EQ(stuck_workers("stuck"), 0u);
}

TEST(Offload, ProcessAllocatesAndLocksNothing) {
  auto offload = Offload::spawn("counted", std::make_unique<Identity>(), WIDTH);
  ASSERT_TRUE(offload.has_value());
  std::vector<float> block = block_of(1.0f);
  // The loop does not wait for the worker, so calls may find the return ring full, short or empty,
  // and each must meet the same limits.
  for (int k = 0; k < 50; ++k) {
    testing::CountingScope counted;
    offload->process(block);
    ASSERT_EQ(counted.allocations(), 0u);
    ASSERT_EQ(counted.locks(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::audio::effects::offload
