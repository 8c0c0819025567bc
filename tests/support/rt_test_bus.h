#pragma once

// For tests only: a private D-Bus daemon, and a RealtimeKit stand-in on it that grants or
// refuses the way the real service does.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace tavrin::audio::pipeline::output::testing {

// dbus-daemon with a configuration written here, listening on a socket in a fresh directory;
// stopped (by its recorded pid) and cleaned up on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

struct FakeRealtimeKitConfig {
  bool grant = true;                    // false: every MakeThreadRealtime is refused
  std::int64_t rttime_usec_max = 200000;
  std::int32_t max_realtime_priority = 20;
};

// Owns org.freedesktop.RealtimeKit1 on the bus and serves it on a thread of its own. Granting
// means what RealtimeKit does: SCHED_RR | SCHED_RESET_ON_FORK for the thread, provided the
// process's RLIMIT_RTTIME does not exceed RTTimeUSecMax.
class FakeRealtimeKit {
 public:
  FakeRealtimeKit(const std::string& bus_address, FakeRealtimeKitConfig config);
  ~FakeRealtimeKit();
  FakeRealtimeKit(const FakeRealtimeKit&) = delete;
  FakeRealtimeKit& operator=(const FakeRealtimeKit&) = delete;

  bool ready() const { return ready_.load(); }

  struct Request {
    std::uint64_t tid = 0;
    std::uint32_t priority = 0;
  };
  // The last MakeThreadRealtime received; tid 0 when none was.
  Request last_request() const;

 private:
  void serve();

  FakeRealtimeKitConfig config_;
  std::string address_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Request last_;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace tavrin::audio::pipeline::output::testing
