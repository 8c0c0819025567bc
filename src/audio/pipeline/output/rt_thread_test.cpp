/*
 * Runs promotion and demotion on real threads and compares what the scheduler reports before and
 * after the guard is dropped. RealtimeKit is either out of reach, through no_realtime_kit, or
 * played by a FakeRealtimeKit on a private bus. The expected log lines tell which path a promotion
 * took. Whatever needs a real-time policy is skipped without root.
 */
#include "audio/pipeline/output/rt_thread.h"

#include "audio/pipeline/output/output_worker.h"

#include "audio/streams/spsc_ring.h"
#include "logs/capture.h"
#include "tests/support/private_bus.h"
#include "tests/support/rt_test_bus.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::audio::pipeline::output {
namespace {

// What a thread saw of its own scheduling.
struct Seen {
  // -1 is no scheduling policy, so a field that was never recorded fails its comparison; 0 would
  // pass as SCHED_OTHER on Linux.
  int policy_promoted = -1;
  int priority_promoted = -1;
  int policy_after = -1;
  bool promoted = false;
  pid_t tid = 0;
  std::size_t worked = 0;
};

// Linux returns the reset-on-fork flag or-ed into the policy. Without the mask a promoted thread
// would not compare equal to SCHED_FIFO or SCHED_RR.
int policy_of_this_thread() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// Promotes a fresh thread, records its scheduling, does some work, then drops the guard.
Seen run_worker(std::string_view worker, std::uint32_t rate, const RtSettings& settings) {
  Seen seen;
  // The temporary thread is joined within the same statement, so the captured references stay
  // valid and seen is complete before it is returned.
  std::jthread([&] {
    seen.tid = gettid();
    {
      // The inner scope ends before policy_after is read, so the destructor has already demoted
      // the thread, on that same thread.
      RtThread rt = RtThread::promote(worker, rate, settings);
      seen.promoted = rt.promoted();
      seen.policy_promoted = policy_of_this_thread();
      sched_param p{};
      sched_getparam(0, &p);
      seen.priority_promoted = p.sched_priority;
      // The thread runs on whatever the answer: move a few blocks through a ring.
      auto [tx, rx] = streams::sample_ring(4096);
      std::vector<float> block(2048, 0.25f);
      for (int i = 0; i < 100; ++i) {
        // 2048 samples fit the 4096-sample ring and the pop takes them out again, so 100 rounds
        // add up to 204800, the count the cases below expect.
        tx.push(block);
        seen.worked += rx.pop(block);
      }
    }
    seen.policy_after = policy_of_this_thread();
  }).join();
  return seen;
}

// Nothing listens at this path, so RealtimeKit cannot be asked at all and promotion falls back to
// asking the kernel itself.
const RtSettings no_realtime_kit{"unix:path=/nonexistent/tavrin-rt-bus", std::chrono::milliseconds(500)};

TEST(RtThread, WithoutRealtimeKitRootGetsSchedFifoAndDemotionRestores) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for SCHED_FIFO";
  logs::Capture capture;
  const Seen seen = run_worker("speaker", 48000, no_realtime_kit);
  EXPECT_TRUE(seen.promoted);
  EXPECT_EQ(seen.policy_promoted, SCHED_FIFO);
  EXPECT_EQ(seen.priority_promoted, static_cast<int>(RT_PRIORITY));
  EXPECT_EQ(seen.policy_after, SCHED_OTHER);
  EXPECT_TRUE(capture.has("worker thread promoted to real-time worker=\"speaker\""));
  // Resource limits belong to the process, so the one set on the worker is still readable here
  // after that thread has ended.
  rlimit rt{};
  getrlimit(RLIMIT_RTTIME, &rt);
  EXPECT_LE(rt.rlim_max, static_cast<rlim_t>(RT_TIME_LIMIT_US));
}

// A real-time thread that never blocks (a graph costing more than real time) must not have the
// kernel kill the program at the hard RLIMIT_RTTIME: the soft limit's SIGXCPU drops it to normal
// priority first, and its worker says so once.
TEST(RtThread, AThreadThatNeverBlocksIsDemotedInsteadOfKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for SCHED_FIFO";
  logs::Capture capture;
  // The counter covers the whole process and may already have counted other threads, so only its
  // growth is compared.
  const std::uint64_t before = overload_demotions();
  int policy_after_spin = -1;
  bool told = false;
  // These start at the failing values: a failed ASSERT_TRUE inside the lambda leaves only the
  // lambda, and the expectations after the join still run.
  bool told_again = true;
  std::jthread([&] {
    RtThread rt = RtThread::promote("monitor", 48000, no_realtime_kit);
    ASSERT_TRUE(rt.promoted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Spins without sleeping, since blocking would restart the CPU time that RLIMIT_RTTIME counts.
    // The soft limit is half of 200000 us, so demotion is due after about 100 ms; the deadline
    // only ends the loop if it never comes.
    while (policy_of_this_thread() != SCHED_OTHER && std::chrono::steady_clock::now() < deadline) {
    }
    policy_after_spin = policy_of_this_thread();
    note_overload("monitor");
    told = capture.has("output monitor overloaded: its graph needs more than real time");
    // note_overload has already taken this thread's mark in order to log it, so asking again must
    // give false.
    told_again = take_own_overload_demotion();
  }).join();
  EXPECT_EQ(policy_after_spin, SCHED_OTHER);
  EXPECT_EQ(overload_demotions() - before, 1u);
  EXPECT_TRUE(told);
  EXPECT_FALSE(told_again);
  rlimit rt{};
  getrlimit(RLIMIT_RTTIME, &rt);
  EXPECT_LT(rt.rlim_cur, rt.rlim_max);  // put back below the hard limit for the next one
}

TEST(RtThread, RealtimeKitAnswersAreFinal) {
  tavrin::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
  struct Case {
    const char* name;
    testing::FakeRealtimeKitConfig config;
    bool needs_root;
    bool promoted;
    int policy;
    std::string log;
  };
  // One buffer is 1024 frames at 48000 Hz, or 1024 * 1000000 / 48000 = 21333 us. A budget of
  // 100000 us covers that and 10000 us does not. The refusals expect SCHED_OTHER even under root,
  // where SCHED_FIFO could be had: that shows the kernel is not tried after an answer.
  const Case cases[] = {
      {"grant", {true, 100000, 15}, true, true, SCHED_RR, "worker thread promoted to real-time worker=\"monitor\""},
      {"refusal",
       {false, 200000, 20},
       false,
       false,
       SCHED_OTHER,
       "real-time promotion failed, running at normal priority worker=\"monitor\" error=RealtimeKit: Operation not "
       "permitted (org.freedesktop.DBus.Error.AccessDenied)"},
      {"budget below one buffer",
       {true, 10000, 20},
       false,
       false,
       SCHED_OTHER,
       "real-time promotion failed, running at normal priority worker=\"monitor\" error=RealtimeKit allows 10000 us "
       "of real-time CPU, less than one buffer of 21333 us"},
      {"no priority granted",
       {true, 200000, 0},
       false,
       false,
       SCHED_OTHER,
       "real-time promotion failed, running at normal priority worker=\"monitor\" error=RealtimeKit grants no "
       "real-time priority"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test, so a case that needs root is only noted here and the
    // refusals still run.
    if (c.needs_root && geteuid() != 0) {
      skipped += skipped.empty() ? c.name : std::string(", ") + c.name;
      continue;
    }
    testing::FakeRealtimeKit kit(bus.address(), c.config);
    ASSERT_TRUE(kit.ready());
    logs::Capture capture;
    const Seen seen = run_worker("monitor", 48000, RtSettings{bus.address(), std::chrono::milliseconds(2000)});
    EXPECT_EQ(seen.promoted, c.promoted);
    EXPECT_EQ(seen.policy_promoted, c.policy);
    EXPECT_EQ(seen.policy_after, SCHED_OTHER);
    EXPECT_EQ(seen.worked, 100u * 2048);
    EXPECT_TRUE(capture.has(c.log)) << (capture.lines().empty() ? "" : capture.lines().back().message);
    if (c.promoted) {
      // The request must name the worker's own thread, not the test's thread that started it.
      EXPECT_EQ(kit.last_request().tid, static_cast<std::uint64_t>(seen.tid));
      EXPECT_EQ(kit.last_request().priority, 15u);  // what it allows, below the asked-for 20
    }
  }
  // The other cases ran and count; the run still shows what it could not check.
  if (!skipped.empty()) GTEST_SKIP() << "needs root for SCHED_RR: " << skipped;
}

TEST(RtThread, ZeroRateIsRefusedWithoutAskingAnyone) {
  logs::Capture capture;
  // Under root these settings would lead to SCHED_FIFO, so staying at SCHED_OTHER shows that the
  // rate is checked before the kernel is asked.
  const Seen seen = run_worker("netsender", 0, no_realtime_kit);
  EXPECT_FALSE(seen.promoted);
  EXPECT_EQ(seen.policy_promoted, SCHED_OTHER);
  EXPECT_TRUE(capture.has("real-time promotion failed, running at normal priority worker=\"netsender\" error=no "
                          "buffer duration for 1024 frames at 0 Hz"));
}

TEST(RtPriority, DemotionOnAnotherThreadIsRefused) {
  RtGrant grant;
  // One more than the caller's own id cannot match the calling thread, whether or not such a
  // thread exists.
  grant.tid = gettid() + 1;
  auto demoted = demote_current_thread(grant);
  ASSERT_FALSE(demoted.has_value());
  EXPECT_NE(demoted.error().text.find("cannot demote"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output
