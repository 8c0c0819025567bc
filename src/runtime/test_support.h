#pragma once

// Shared by the runtime's tests: a runtime with several workers, so that tasks really run on
// different threads, and a way to wait until a task has reached its wait.

#include "runtime/runtime.h"
#include "runtime/time.h"

#include <chrono>

namespace tavrin::runtime::test {

inline RuntimeOptions test_options() {
  RuntimeOptions o;
  o.worker_threads = 4;
  o.name = "rt-test";
  return o;
}

// Long enough for a freshly spawned task to get queued on a primitive. Correctness never depends
// on it: an abort that comes earlier still ends the task at its wait.
inline void let_tasks_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace tavrin::runtime::test
