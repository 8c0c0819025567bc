#pragma once

// Shared by the runtime's tests: a runtime with several workers, so that tasks really run on
// different threads, and a way to wait until a task has reached its wait.

#include "runtime/runtime.h"
#include "runtime/time.h"
#include "runtime/wait_list.h"

#include <chrono>
#include <thread>

namespace tavrin::runtime::test {

inline RuntimeOptions test_options() {
  RuntimeOptions o;
  o.worker_threads = 4;
  o.name = "rt-test";
  return o;
}

// Waits until `count` waiters are queued on the runtime's primitives (the tasks of one test are
// the only ones), so that what follows exercises the wake path. False after a generous deadline.
inline bool wait_until_parked(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (detail::queued_waiters() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// For waits on timers and sockets, which no counter shows: long enough for a freshly spawned
// task to reach them. Correctness never depends on it: an abort that comes earlier still ends the
// task at its wait.
inline void let_tasks_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace tavrin::runtime::test
