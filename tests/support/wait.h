// Waiting on a condition in tests: never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

// Polls `condition` every 10 ms until it holds or `timeout` has passed; its last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavrin::testing
