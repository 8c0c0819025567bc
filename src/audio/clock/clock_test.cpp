#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "audio/clock/device_fill_clock.h"
#include "audio/clock/system_clock_ticker.h"
#include "audio/health/health.h"
#include "tests/support/fake_time.h"

namespace tavrin::audio::clock {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::FakeTime;

std::uint64_t late_blocks() { return health::CLOCK_LATE_BLOCKS.load(); }

TEST(SystemClockTicker, PeriodIsOneBlockInWholeNanoseconds) {
  struct Case {
    std::uint32_t rate;
    Nanos::rep period_ns;
  };
  for (const Case& c :
       {Case{48000, 21'333'333}, Case{44100, 23'219'954}, Case{96000, 10'666'666}, Case{0, 1'024'000'000'000}}) {
    EXPECT_EQ(SystemClockTicker::period_for(c.rate).count(), c.period_ns) << c.rate;
  }
}

TEST(SystemClockTicker, FirstTickIsImmediateThenSleepsToEachDeadline) {
  FakeTime time;
  const Instant start = time.now();
  SystemClockTicker ticker(48000, Nanos(0), time);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  EXPECT_EQ(time.now(), start);
  EXPECT_EQ(ticker.deadline(), start + Nanos(21'333'333));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ticker.wait_for_tick(stop));
  EXPECT_EQ(time.now(), start + 3 * Nanos(21'333'333));
  EXPECT_EQ(time.sleeps(), (std::vector<Nanos>(3, Nanos(21'333'333))));
}

// A tick served `late` after its deadline: what is counted, and when the next one is due.
TEST(SystemClockTicker, LateTicksAreCountedFromTwoMillisecondsAndReanchorWithoutCatchUp) {
  struct Case {
    Nanos late;
    std::uint64_t counted;
    std::uint64_t max_us;
  };
  for (const Case& c :
       {Case{microseconds(1900), 0, 0}, Case{milliseconds(2), 1, 2000}, Case{milliseconds(100), 1, 100000}}) {
    FakeTime time;
    SystemClockTicker ticker(48000, Nanos(0), time);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(ticker.wait_for_tick(stop));
    const Instant due = *ticker.deadline();
    health::take_clock_late_max_us();
    const std::uint64_t before = late_blocks();
    time.advance(due - time.now() + c.late);
    const Instant served = time.now();
    ASSERT_TRUE(ticker.wait_for_tick(stop));
    EXPECT_EQ(late_blocks() - before, c.counted) << c.late.count();
    EXPECT_EQ(health::take_clock_late_max_us(), c.max_us) << c.late.count();
    EXPECT_EQ(ticker.deadline(), served + ticker.period()) << c.late.count();
  }
}

TEST(SystemClockTicker, LateMaxIsOnlyEverRaised) {
  FakeTime time;
  SystemClockTicker ticker(48000, Nanos(0), time);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  health::take_clock_late_max_us();
  for (const Nanos late : {Nanos(milliseconds(3)), Nanos(microseconds(2500))}) {
    time.advance(*ticker.deadline() - time.now() + late);
    ASSERT_TRUE(ticker.wait_for_tick(stop));
  }
  EXPECT_EQ(health::take_clock_late_max_us(), 3000u);
}

TEST(SystemClockTicker, WithinCatchUpTheMissedBlocksFollowAtOnceEachCounted) {
  FakeTime time;
  const Nanos period = SystemClockTicker::period_for(48000);
  SystemClockTicker ticker(48000, 8 * period, time);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  const Instant first_due = *ticker.deadline();
  time.advance(first_due - time.now() + milliseconds(100));
  health::take_clock_late_max_us();
  const std::uint64_t before = late_blocks();
  const std::size_t sleeps_before = time.sleeps().size();
  // The late tick and the 4 that are already due when it is served run without sleeping.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ticker.wait_for_tick(stop));
  EXPECT_EQ(time.sleeps().size(), sleeps_before);
  EXPECT_EQ(late_blocks() - before, 5u);
  EXPECT_EQ(health::take_clock_late_max_us(), 100000u);
  EXPECT_EQ(ticker.deadline(), first_due + 5 * period);
  // The schedule is kept: the next tick sleeps to it.
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  EXPECT_EQ(time.sleeps().size(), sleeps_before + 1);
  EXPECT_EQ(time.now(), first_due + 5 * period);
}

TEST(SystemClockTicker, BeyondCatchUpTheScheduleReanchors) {
  FakeTime time;
  const Nanos period = SystemClockTicker::period_for(48000);
  SystemClockTicker ticker(48000, 8 * period, time);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  time.advance(*ticker.deadline() - time.now() + 8 * period + Nanos(1));
  const Instant served = time.now();
  const std::uint64_t before = late_blocks();
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  EXPECT_EQ(late_blocks() - before, 1u);
  EXPECT_EQ(ticker.deadline(), served + period);
  health::take_clock_late_max_us();
}

TEST(SystemClockTicker, StopIsSeenBeforeAndAfterTheSleep) {
  FakeTime time;
  SystemClockTicker ticker(48000, Nanos(0), time);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(ticker.wait_for_tick(stop));
  EXPECT_TRUE(time.sleeps().empty());

  stop = false;
  ASSERT_TRUE(ticker.wait_for_tick(stop));
  time.on_sleep([&](Nanos) { stop = true; });
  EXPECT_FALSE(ticker.wait_for_tick(stop));
  EXPECT_EQ(time.sleeps().size(), 1u);
}

// A device that plays 48 frames per millisecond out of the ring while the clock sleeps.
struct DrainingDevice {
  DeviceFillClock::Cell fill = std::make_shared<std::atomic<std::int64_t>>(0);
  DeviceFillClock::Cell target = std::make_shared<std::atomic<std::int64_t>>(3072);

  void drain_while_sleeping(FakeTime& time) {
    time.on_sleep([this](Nanos slept) {
      const auto frames = static_cast<std::int64_t>(std::llround(static_cast<double>(slept.count()) * 48e-6));
      fill->fetch_sub(frames);
    });
  }
};

TEST(DeviceFillClock, SleepsInStepsOfAtMostFiveMillisecondsUntilABlockFitsBelowTarget) {
  FakeTime time;
  DrainingDevice device;
  device.fill->store(3000);
  device.drain_while_sleeping(time);
  DeviceFillClock clock(device.fill, device.target, 48000, time);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(clock.wait_for_tick(stop));
  // 952 frames of excess, about 19.8 ms, in 5 ms steps.
  EXPECT_EQ(time.sleeps(), (std::vector<Nanos>{milliseconds(5), milliseconds(5), milliseconds(5),
                                               Nanos(232 * 1'000'000'000LL / 48000)}));
  EXPECT_EQ(device.fill->load(), 2048);
}

// With a wake-up call the clock sleeps the whole time the device needs to take the excess and a
// block more (the playback callback wakes it: a timed end would race that call), at most 50 ms.
TEST(DeviceFillClock, WithAWakeupCallItSleepsUntilTheExcessIsPlayedInOneSleep) {
  struct Case {
    std::int64_t fill;
    std::vector<Nanos> sleeps;
    std::int64_t fill_after;
  };
  for (const Case& c : {Case{3000, {Nanos(952 * 1'000'000'000LL / 48000 + 1024 * 1'000'000'000LL / 48000)}, 1024},
                        Case{6000, {milliseconds(50), milliseconds(50)}, 1200}}) {
    FakeTime time;
    DrainingDevice device;
    device.fill->store(c.fill);
    device.drain_while_sleeping(time);
    DeviceFillClock clock(device.fill, device.target, 48000, time, std::make_shared<Wakeup>());
    std::atomic<bool> stop{false};
    ASSERT_TRUE(clock.wait_for_tick(stop));
    EXPECT_EQ(time.sleeps(), c.sleeps) << c.fill;
    EXPECT_EQ(device.fill->load(), c.fill_after) << c.fill;
  }
}

// A stop is heard at once: the worker's owner sets the flag and calls; the clock, with no room
// in the ring and an hour between its own checks, returns false.
TEST(DeviceFillClock, AStopWithAWakeupCallEndsARealWaitAtOnce) {
  auto fill = std::make_shared<std::atomic<std::int64_t>>(0);
  auto target = std::make_shared<std::atomic<std::int64_t>>(-1);
  auto wakeup = std::make_shared<Wakeup>();
  struct HourLongSleeps final : TimeSource {
    Instant now() noexcept override { return real_time().now(); }
    void sleep_for(Nanos) noexcept override { std::this_thread::sleep_for(std::chrono::hours(1)); }
    void sleep_until(Instant) noexcept override { std::this_thread::sleep_for(std::chrono::hours(1)); }
    void sleep_unless_woken(Nanos, const Wakeup& w, std::uint32_t seen) noexcept override {
      w.wait(seen, std::chrono::hours(1));
    }
  } time;
  DeviceFillClock clock(fill, target, 48000, time, wakeup);
  std::atomic<bool> stop{false};
  std::atomic<bool> ticked{true};
  std::thread worker([&] { ticked = clock.wait_for_tick(stop); });
  stop = true;
  wakeup->notify();
  worker.join();
  EXPECT_FALSE(ticked.load());
}

// Notify wakes the futex only when someone sleeps on it; no wake may be lost for that. Two
// threads hand a turn back and forth, each sleeping an hour at a time: a lost wake hangs.
TEST(Wakeup, NoWakeIsLostWhileNotifyWakesOnlySleepers) {
  Wakeup ping;
  Wakeup pong;
  constexpr int ROUNDS = 3000;
  std::atomic<int> turn{0};  // even: the main thread's, odd: the other's
  auto play = [&](Wakeup& mine, Wakeup& theirs, int parity) {
    for (int round = 0; round < ROUNDS; ++round) {
      for (;;) {
        const std::uint32_t seen = mine.generation();
        if (turn.load() % 2 == parity) break;
        mine.wait(seen, std::chrono::hours(1));
      }
      turn.fetch_add(1);
      theirs.notify();
    }
  };
  std::thread other([&] { play(pong, ping, 1); });
  play(ping, pong, 0);
  other.join();
  EXPECT_EQ(turn.load(), 2 * ROUNDS);
}

TEST(DeviceFillClock, LateBlocksCountOnlyOnceTheClockHasWaited) {
  FakeTime time;
  DrainingDevice device;
  DeviceFillClock clock(device.fill, device.target, 48000, time);
  std::atomic<bool> stop{false};
  const std::uint64_t before = late_blocks();
  // Filling up from empty: due at once, nothing late.
  for (std::int64_t fill : {0, 1024}) {
    device.fill->store(fill);
    ASSERT_TRUE(clock.wait_for_tick(stop));
  }
  EXPECT_FALSE(clock.waited());
  EXPECT_TRUE(time.sleeps().empty());
  EXPECT_EQ(late_blocks(), before);

  device.fill->store(3072);
  device.drain_while_sleeping(time);
  ASSERT_TRUE(clock.wait_for_tick(stop));
  EXPECT_TRUE(clock.waited());
  EXPECT_EQ(late_blocks(), before);

  // The device ran nearly dry: a tick below one block is late now.
  device.fill->store(1000);
  ASSERT_TRUE(clock.wait_for_tick(stop));
  EXPECT_EQ(late_blocks(), before + 1);
}

TEST(DeviceFillClock, NegativeCellsCountAsZeroAndStopEndsTheWait) {
  FakeTime time;
  DrainingDevice device;
  device.fill->store(-500);
  DeviceFillClock clock(device.fill, device.target, 48000, time);
  std::atomic<bool> stop{false};
  EXPECT_TRUE(clock.wait_for_tick(stop));

  device.target->store(-1);  // no room at all: waits until stopped
  int sleeps = 0;
  time.on_sleep([&](Nanos slept) {
    EXPECT_EQ(slept, DeviceFillClock::MAX_SLEEP);
    if (++sleeps == 3) stop = true;
  });
  EXPECT_FALSE(clock.wait_for_tick(stop));
  EXPECT_EQ(sleeps, 3);
}

}  // namespace
}  // namespace tavrin::audio::clock

namespace tavrin::audio::clock {
namespace {

TEST(StopSignal, ARequestWakesASleeperAtOnce) {
  StopSignal stop;
  std::atomic<bool> woke{false};
  // An hour's sleep that only a working wake-up can end before the test's own time limit.
  std::thread sleeper([&] {
    real_time().sleep_unless_stopped(std::chrono::hours(1), stop);
    woke.store(true);
  });
  stop.request();
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));  // already requested: returns at once
}

TEST(StopSignal, WithoutARequestASleepLastsItsWholeDuration) {
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace tavrin::audio::clock
