#pragma once

// For tests only: a RealtimeKit stand-in on a private bus (tests/support/private_bus.h) that
// grants or refuses the way the real service does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::audio::pipeline::output::testing {

struct FakeRealtimeKitConfig {
  bool grant = true;                    // false: every MakeThreadRealtime is refused
  std::int64_t rttime_usec_max = 200000;
  std::int32_t max_realtime_priority = 20;
};

// Owns org.freedesktop.RealtimeKit1 on the bus and serves it on a thread of its own; the
// constructor returns once it owns the name or has failed to (ready() tells which). Granting
// means what RealtimeKit does: SCHED_RR | SCHED_RESET_ON_FORK for the thread, provided the
// process's RLIMIT_RTTIME does not exceed RTTimeUSecMax.
class FakeRealtimeKit {
 public:
  FakeRealtimeKit(const std::string& bus_address, FakeRealtimeKitConfig config);
  ~FakeRealtimeKit();
  FakeRealtimeKit(const FakeRealtimeKit&) = delete;
  FakeRealtimeKit& operator=(const FakeRealtimeKit&) = delete;

  bool ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
  }

  struct Request {
    std::uint64_t tid = 0;
    std::uint32_t priority = 0;
  };
  // The last MakeThreadRealtime received; tid 0 when none was.
  Request last_request() const;

 private:
  void serve();
  void settle(bool ready);

  FakeRealtimeKitConfig config_;
  std::string address_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable settled_changed_;
  bool settled_ = false;  // guarded by mutex_: the name is owned, or will never be
  bool ready_ = false;    // guarded by mutex_
  Request last_;          // guarded by mutex_
  std::jthread thread_;
};

}  // namespace tavrin::audio::pipeline::output::testing
