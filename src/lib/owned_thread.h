#pragma once

// A named thread owned by one handle: the handle asks it to stop (its std::stop_token) and
// waits for it when released or destroyed, however the thread ended. The body runs under the
// top-level catch every thread of the program has: whatever escapes it goes to the panic hook.
//
//   auto reader = lib::OwnedThread::spawn("file-reader:a.wav", [](std::stop_token stop) { ... });
//
// A body that polls a flag (a real-time worker's clock) mirrors the request into one with
// StopMirror; one that sleeps hands the request to a clock::StopSignal, whose sleep it ends. Move-only; a moved-from or default handle holds no thread.

#include <atomic>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::lib {

namespace detail {
// Names the calling thread, then runs `body(stop)`; anything that escapes goes to the panic hook.
void run_owned(const std::string& name, void (*body)(void*, std::stop_token), void* context,
               std::stop_token stop) noexcept;
}  // namespace detail

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
      finished_ = std::move(other.finished_);
    }
    return *this;
  }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() { join(); }

  // Starts the thread `name` running `body(std::stop_token)`. When the platform refuses the
  // thread, `body` and all it holds are freed here and the reason comes back.
  template <typename Body>
  static std::expected<OwnedThread, std::error_code> spawn(std::string name, Body body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      OwnedThread owned;
      owned.thread_ = std::jthread([name = std::move(name), body = std::move(body),
                                    finished](std::stop_token stop) mutable {
        {
          Body running = std::move(body);
          detail::run_owned(
              name, [](void* context, std::stop_token token) { (*static_cast<Body*>(context))(std::move(token)); },
              &running, std::move(stop));
        }
        // Set once the body and everything it held are gone.
        finished->store(true, std::memory_order_release);
      });
      owned.finished_ = std::move(finished);
      return owned;
    } catch (const std::system_error& failure) {
      return std::unexpected(failure.code());
    }
  }

  // Asks the thread to stop without waiting for it.
  void request_stop() noexcept { thread_.request_stop(); }
  // Asks it to stop and waits for it. A thread releasing its own handle does not wait: it is
  // ending anyway.
  void join() noexcept;
  bool joinable() const noexcept { return thread_.joinable(); }
  // Whether the body has returned (or thrown) and released what it held: a thread that ended on
  // its own, such as a recorder whose encoder failed.
  bool finished() const noexcept { return finished_ && finished_->load(std::memory_order_acquire); }

 private:
  std::jthread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// A stop request mirrored into a plain flag, for loops and clocks that poll one (a real-time
// worker reads it once per block: one atomic load). Set from the requesting thread.
class StopMirror {
 public:
  explicit StopMirror(std::stop_token stop) : on_stop_(std::move(stop), Set{&flag_}) {}
  StopMirror(const StopMirror&) = delete;
  StopMirror& operator=(const StopMirror&) = delete;

  const std::atomic<bool>& flag() const noexcept { return flag_; }
  bool requested() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  struct Set {
    std::atomic<bool>* flag;
    void operator()() const noexcept { flag->store(true, std::memory_order_release); }
  };
  std::atomic<bool> flag_{false};  // before on_stop_: a request already made sets it at once
  std::stop_callback<Set> on_stop_;
};

}  // namespace tavrin::lib
