/*
 * Runs queued jobs on threads that post() starts when too few are idle, and that run() keeps in a
 * take-and-execute loop. Both sides meet at one mutex, which covers the queue, the idle count and
 * the stop flag. shutdown() raises the flag, and each thread leaves once it then finds the queue
 * empty.
 */
#include "runtime/blocking_pool.h"

#include "logs/log.h"
#include "runtime/thread_name.h"

#include <fmt/format.h>

#include <exception>

namespace tavrin::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name_prefix)
    : max_threads_(max_threads < 1 ? 1 : max_threads), prefix_(std::move(thread_name_prefix)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // The new job is already counted: one idle thread and one queued job need only a notify, while
  // one idle thread and two jobs start another thread if the maximum allows.
  if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  const std::size_t index = threads_.size();
  threads_.emplace_back([this, index] { run(index); });
  return true;
}

void BlockingPool::shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens on the local vector without the mutex, because the exiting threads need that
    // mutex to drain the queue.
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins
}

void BlockingPool::run(std::size_t index) {
  runtime::set_current_thread_name(fmt::format("{}-{}", prefix_, index));
  if (on_start_) on_start_();
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // An exception that left the thread function would end the process through std::terminate.
    try {
      job();
    } catch (const std::exception& e) {
      TLOG_ERROR("blocking job failed", logs::field("cause", e.what()));
    } catch (...) {
      TLOG_ERROR("blocking job failed", logs::field("cause", "unknown exception"));
    }
    // Destroys the job's captures while unlocked, so a destructor among them may call post()
    // without deadlocking.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tavrin::runtime
