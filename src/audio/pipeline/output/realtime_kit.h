#pragma once

// Client of the RealtimeKit service (org.freedesktop.RealtimeKit1), which grants real-time
// scheduling to threads of unprivileged processes. One private D-Bus connection per client;
// every call blocks for at most the timeout given at connect. Not for real-time threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

struct DBusConnection;

namespace tavrin::audio::pipeline::output {

struct RtkitError {
  // True when RealtimeKit could not be asked at all (no bus, no such service, no answer), as
  // opposed to RealtimeKit answering no.
  bool unavailable = false;
  std::string text;
};

class RealtimeKit {
 public:
  // Connects to the bus at `bus_address` ("unix:path=…"); empty means the system bus.
  static std::expected<RealtimeKit, RtkitError> connect(const std::string& bus_address,
                                                        std::chrono::milliseconds timeout);
  RealtimeKit(RealtimeKit&& other) noexcept;
  RealtimeKit& operator=(RealtimeKit&&) = delete;
  RealtimeKit(const RealtimeKit&) = delete;
  RealtimeKit& operator=(const RealtimeKit&) = delete;
  ~RealtimeKit();

  // Properties: the most CPU time (µs) a real-time thread may use without blocking, which the
  // process's RLIMIT_RTTIME must not exceed; and the highest priority it grants.
  std::expected<std::int64_t, RtkitError> rttime_usec_max();
  std::expected<std::int32_t, RtkitError> max_realtime_priority();

  // Asks for SCHED_RR at `priority` for the thread `tid` of this process.
  std::expected<void, RtkitError> make_thread_realtime(std::uint64_t tid, std::uint32_t priority);

 private:
  RealtimeKit(DBusConnection* connection, int timeout_ms) : connection_(connection), timeout_ms_(timeout_ms) {}
  std::expected<std::int64_t, RtkitError> integer_property(const char* name);

  DBusConnection* connection_;
  int timeout_ms_;
};

}  // namespace tavrin::audio::pipeline::output
