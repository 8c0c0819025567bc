#pragma once

// The real-time priority facility: raises the calling thread to real-time scheduling for audio
// buffers of a given size, and lowers it again.
//
// RealtimeKit is asked first (the desktop's way to grant real-time to unprivileged processes).
// Only when it cannot be asked at all (no bus, no service) does the thread try SCHED_FIFO
// itself, which works where the process may (root, or an RLIMIT_RTPRIO grant). An answer of
// RealtimeKit is final: its "no" is the system's policy. Either way RLIMIT_RTTIME is set first,
// so a runaway real-time thread is stopped by the kernel instead of freezing the machine, and
// SCHED_RESET_ON_FORK keeps children from inheriting the priority.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <sys/types.h>

namespace tavrin::audio::pipeline::output {

// Asked-for priority, lowered to what RealtimeKit or the kernel allows.
inline constexpr std::uint32_t RT_PRIORITY = 20;
// RLIMIT_RTTIME: CPU time a real-time thread may use without blocking, lowered to RealtimeKit's
// RTTimeUSecMax. It must hold at least one buffer's duration. Under ThreadSanitizer the same work
// takes several times the CPU, and the kernel's SIGKILL at the limit would end the test run.
// This is the hard limit; the soft one is half of it, and its SIGXCPU demotes the thread that
// ran over to normal priority (overload_demotions() counts it), long before the kernel would
// kill the whole program at the hard one.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::int64_t RT_TIME_LIMIT_US = 2'000'000;
#else
inline constexpr std::int64_t RT_TIME_LIMIT_US = 200'000;
#endif

struct RtSettings {
  std::string bus_address;  // the bus RealtimeKit is asked on; empty: the system bus
  std::chrono::milliseconds call_timeout{2000};
};

struct RtError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

// What promotion changed, so that demotion can put it back.
struct RtGrant {
  pid_t tid = 0;        // the promoted thread
  int old_policy = 0;   // its scheduling policy and priority before
  int old_priority = 0;
};

// Real-time threads demoted because they ran past the soft RLIMIT_RTTIME: a graph that costs
// more than real time. Any thread may read it.
std::uint64_t overload_demotions() noexcept;
// Whether the calling thread was demoted that way since it last asked (and forgets it).
bool take_own_overload_demotion() noexcept;

// On the thread to promote. Blocks for the RealtimeKit round trips (at most a few timeouts).
std::expected<RtGrant, RtError> promote_current_thread(std::uint32_t buffer_frames, std::uint32_t sample_rate,
                                                       const RtSettings& settings);

// The priority of a thread that feeds the real-time outputs without being one (an audio file's
// reader): above every ordinary thread, below the outputs it feeds.
inline constexpr std::uint32_t FEEDER_RT_PRIORITY = 10;

// On the thread to raise: SCHED_FIFO at `priority` (lowered to the system's most), asked of the
// kernel alone, under the RLIMIT_RTTIME guard of promote_current_thread (past its soft limit the
// thread drops back to normal priority). Where the process may not, nothing changes and it says
// why; the thread goes on at normal priority. Never blocks.
std::expected<void, RtError> raise_current_thread_fifo(std::uint32_t priority);

// On the thread that was promoted: back to the policy and priority it had before.
std::expected<void, RtError> demote_current_thread(const RtGrant& grant);

}  // namespace tavrin::audio::pipeline::output
