#pragma once

// The runtime's pool for blocking work (engine requests, plugin host calls, scans): jobs run in
// FIFO order on plain threads that are started on demand, up to a maximum, and kept until the
// pool shuts down. Runtime::spawn_blocking is the way in for coroutines.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::runtime {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::string thread_name_prefix);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the jobs already queued, then joins every thread.
  ~BlockingPool();

  // Any thread. False (the job is dropped unrun) once shutdown() has begun.
  bool post(std::move_only_function<void()> job);
  void shutdown();

  // Called on each pool thread as it starts (the runtime marks its threads with it).
  void set_thread_start(std::function<void()> on_start) { on_start_ = std::move(on_start); }

 private:
  void run(std::size_t index);

  const std::size_t max_threads_;
  const std::string prefix_;
  std::function<void()> on_start_;  // set before the first post

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;                              // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  std::vector<std::jthread> threads_;                 // guarded by mutex_
};

}  // namespace tavrin::runtime
