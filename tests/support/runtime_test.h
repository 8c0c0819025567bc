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

// Waits until `count` waits are in progress: waiters queued on the runtime's primitives, timers
// and socket receives (the tasks of one test are the only ones), so that what follows exercises
// the wake path. False after a generous deadline.
inline bool wait_until_parked(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (detail::queued_waiters() + detail::io_waits() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}


}  // namespace tavrin::runtime::test
