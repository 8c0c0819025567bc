/*
 * Checks that a handle stops and joins its thread, that the body's captures are freed before
 * finished() turns true, that escaping exceptions reach the panic hook, and that a mirrored flag
 * follows its stop request. The tests read what a body wrote only after its thread is joined, so
 * those reads need no lock.
 */
#include "lib/owned_thread.h"

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::lib {
namespace {

// Waits until the calling thread is asked to stop.
void wait_for_stop(const std::stop_token& stop) {
  // The predicate stays false, so neither a notification nor a spurious wakeup ends the wait; only
  // the stop request does.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait(lock, stop, [] { return false; });
}

TEST(OwnedThread, DroppingTheHandleStopsAndJoinsANamedThread) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::string name;
  bool stopped = false;
  {
    auto thread = OwnedThread::spawn("recorder:/tmp/a.wav", [&, held = std::move(held)](std::stop_token stop) {
      name = runtime::current_thread_name();
      wait_for_stop(stop);
      stopped = stop.stop_requested();
    });
    ASSERT_TRUE(thread.has_value());
    EXPECT_TRUE(thread->joinable());
    EXPECT_FALSE(thread->finished());
  }
  EXPECT_EQ(name, "recorder:/tmp/a.wav");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(watch.expired());  // the body and what it held are gone once the handle is
}

TEST(OwnedThread, FinishedOnlyOnceTheBodyAndWhatItHeldAreGone) {
  struct Probe {
    std::shared_ptr<bool> released = std::make_shared<bool>(false);
    Probe() = default;
    Probe(Probe&&) = default;
    // A moved-from probe has a null pointer and sets nothing, so only the probe that still owns
    // the flag marks it.
    ~Probe() {
      if (released) *released = true;
    }
  };
  Probe probe;
  // Copied before the move below, which leaves probe.released null.
  auto released = probe.released;
  auto thread = OwnedThread::spawn("short", [probe = std::move(probe)](std::stop_token) {});
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_TRUE(thread->finished());
  EXPECT_TRUE(*released);
  EXPECT_FALSE(OwnedThread{}.finished());
}

TEST(OwnedThread, AFailureEscapingTheBodyGoesToThePanicHook) {
  std::mutex mutex;
  std::vector<std::string> seen;
  // The hook refers to seen and mutex, so the original must be put back before they go out of
  // scope.
  PanicHook original = set_panic_hook([&](const Panic& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p.thread + ": " + p.message);
  });
  for (const bool standard : {true, false}) {
    auto thread = OwnedThread::spawn("meter-tick", [standard](std::stop_token) {
      if (standard) throw std::runtime_error("bad state");
      throw 7;
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_TRUE(thread->finished());
  }
  set_panic_hook(std::move(original));
  EXPECT_EQ(seen, (std::vector<std::string>{"meter-tick: bad state", "meter-tick: unknown exception"}));
}

TEST(StopMirror, FlagFollowsTheStopRequestMadeBeforeOrAfter) {
  std::stop_source early;
  early.request_stop();
  // The request precedes the mirror, so the callback runs inside its constructor.
  EXPECT_TRUE(StopMirror(early.get_token()).requested());

  std::stop_source late;
  const StopMirror mirror(late.get_token());
  EXPECT_FALSE(mirror.flag().load());
  late.request_stop();
  EXPECT_TRUE(mirror.requested());
}

}  // namespace
}  // namespace tavrin::lib
