/*
 * Moves the calling thread to real-time scheduling and back, under a CPU-time cap that turns a
 * runaway thread into a normal one. Promotion records the old policy in a grant, asks RealtimeKit
 * first and falls back to setting SCHED_FIFO directly only when the kit reports itself
 * unavailable. Both routes lower RLIMIT_RTTIME before gaining priority and install the SIGXCPU
 * handler with it. The handler shares the stored limits and a process-wide demotion count with the
 * rest, plus a per-thread flag the demoted thread can collect.
 */
#include "audio/pipeline/output/rt_priority.h"

#include "audio/pipeline/output/realtime_kit.h"
#include "error/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::audio::pipeline::output {

namespace {

std::atomic<std::uint64_t> demotions{0};
// The limits the SIGXCPU handler puts back: the kernel raises the soft limit by a second each
// time it sends the signal, which would leave the hard limit's SIGKILL to come first next time.
std::atomic<rlim_t> soft_limit{RLIM_INFINITY};
std::atomic<rlim_t> hard_limit{RLIM_INFINITY};
// Written by the handler and read by the same thread, so volatile sig_atomic_t is enough and no
// atomic is needed.
thread_local volatile sig_atomic_t demoted_here = 0;

// The kernel sends SIGXCPU to the thread that ran past the soft limit while it runs, so this
// runs on that thread: it drops to normal priority, where the limit no longer applies. Only
// system calls and lock-free atomics here.
void on_rttime_exceeded(int) {
  // The signal can land between a failed call and its errno check, so the handler must leave errno
  // as it found it.
  const int saved = errno;
  const int policy = sched_getscheduler(0);
  // The returned policy may carry the reset-on-fork bit, which is masked off before comparing. A
  // thread already at normal priority is not counted again.
  if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
    sched_param param{};
    if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) == 0) {
      demotions.fetch_add(1, std::memory_order_relaxed);
      demoted_here = 1;
    }
  }
  const rlimit again{soft_limit.load(std::memory_order_relaxed), hard_limit.load(std::memory_order_relaxed)};
  if (again.rlim_max != RLIM_INFINITY) setrlimit(RLIMIT_RTTIME, &again);
  errno = saved;
}

void handle_rttime_signal() {
  // The static initializer runs once even with several threads promoting at the same time; the
  // handler then serves the whole process.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_rttime_exceeded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGXCPU, &action, nullptr) == 0;
  }();
  (void)installed;
}

// Lowers RLIMIT_RTTIME to `limit_us` (never raises it), the soft limit to half of that. Returns
// the previous limits.
std::expected<rlimit, RtError> cap_rttime(std::int64_t limit_us) {
  handle_rttime_signal();
  rlimit old{};
  if (getrlimit(RLIMIT_RTTIME, &old) != 0)
    return std::unexpected(RtError{"getrlimit: " + tavrin::error::os_error_text(errno)});
  const auto limit = static_cast<rlim_t>(limit_us);
  // With no earlier limit and a limit_us of 200000, hard becomes 200000 and soft 100000, so
  // SIGXCPU arrives well before SIGKILL. A second call with the same value changes nothing.
  const rlim_t hard = std::min(old.rlim_max, limit);
  rlimit capped{std::min(old.rlim_cur, hard / 2), hard};
  if (setrlimit(RLIMIT_RTTIME, &capped) != 0)
    return std::unexpected(RtError{"setrlimit RLIMIT_RTTIME: " + tavrin::error::os_error_text(errno)});
  soft_limit.store(capped.rlim_cur, std::memory_order_relaxed);
  hard_limit.store(capped.rlim_max, std::memory_order_relaxed);
  return old;
}

// Sets `unavailable` only from the kit's own errors. Refusals decided here leave it false, which
// makes the caller stop instead of trying SCHED_FIFO.
std::expected<std::uint32_t, RtError> via_realtime_kit(const RtSettings& settings, pid_t tid, std::int64_t buffer_us,
                                                       bool& unavailable) {
  unavailable = false;
  auto fail = [&](const RtkitError& e) {
    unavailable = e.unavailable;
    return std::unexpected(RtError{e.text});
  };
  auto kit = RealtimeKit::connect(settings.bus_address, settings.call_timeout);
  if (!kit) return fail(kit.error());
  auto max_us = kit->rttime_usec_max();
  if (!max_us) return fail(max_us.error());
  auto max_prio = kit->max_realtime_priority();
  if (!max_prio) return fail(max_prio.error());
  // Also keeps a negative value from wrapping to a huge unsigned priority in the cast below.
  if (*max_prio < 1) return std::unexpected(RtError{"RealtimeKit grants no real-time priority"});
  const std::int64_t limit = std::min(RT_TIME_LIMIT_US, *max_us);
  if (limit < buffer_us)
    return std::unexpected(
        RtError{fmt::format("RealtimeKit allows {} us of real-time CPU, less than one buffer of {} us", limit, buffer_us)});
  // Must precede the request: RealtimeKit refuses a process whose RLIMIT_RTTIME is above its own
  // maximum.
  if (auto capped = cap_rttime(limit); !capped) return std::unexpected(capped.error());
  const auto priority = std::min(RT_PRIORITY, static_cast<std::uint32_t>(*max_prio));
  if (auto made = kit->make_thread_realtime(static_cast<std::uint64_t>(tid), priority); !made) return fail(made.error());
  return priority;
}

std::expected<void, RtError> via_sched_fifo(std::int64_t buffer_us, std::uint32_t priority = RT_PRIORITY) {
  if (RT_TIME_LIMIT_US < buffer_us)
    return std::unexpected(RtError{fmt::format("a buffer of {} us exceeds the real-time CPU limit", buffer_us)});
  auto old = cap_rttime(RT_TIME_LIMIT_US);
  if (!old) return std::unexpected(old.error());
  sched_param param{};
  param.sched_priority = std::min(static_cast<int>(priority), sched_get_priority_max(SCHED_FIFO));
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
    // Saved first because the setrlimit below may overwrite errno.
    const int err = errno;
    setrlimit(RLIMIT_RTTIME, &*old);  // nothing was gained: put the limit back where allowed
    return std::unexpected(RtError{"SCHED_FIFO: " + tavrin::error::os_error_text(err)});
  }
  return {};
}

}  // namespace

std::uint64_t overload_demotions() noexcept { return demotions.load(std::memory_order_relaxed); }

// Reads and clears the calling thread's flag, so it has to run on the thread that was demoted;
// several demotions between two calls report as one.
bool take_own_overload_demotion() noexcept {
  if (demoted_here == 0) return false;
  demoted_here = 0;
  return true;
}

std::expected<RtGrant, RtError> promote_current_thread(std::uint32_t buffer_frames, std::uint32_t sample_rate,
                                                       const RtSettings& settings) {
  if (buffer_frames == 0 || sample_rate == 0)
    return std::unexpected(RtError{fmt::format("no buffer duration for {} frames at {} Hz", buffer_frames, sample_rate)});
  // Multiplying in 64 bits before dividing keeps precision without overflow: 480 frames at 48000
  // Hz give 10000 us.
  const auto buffer_us = static_cast<std::int64_t>(std::uint64_t{buffer_frames} * 1'000'000 / sample_rate);

  RtGrant grant;
  grant.tid = gettid();
  sched_param old{};
  const int policy = sched_getscheduler(0);
  if (policy < 0 || sched_getparam(0, &old) != 0)
    return std::unexpected(RtError{"sched_getscheduler: " + tavrin::error::os_error_text(errno)});
  // Captured before any change, so that demote_current_thread can restore it.
  grant.old_policy = policy & ~SCHED_RESET_ON_FORK;
  grant.old_priority = old.sched_priority;

  bool unavailable = false;
  auto kit = via_realtime_kit(settings, grant.tid, buffer_us, unavailable);
  if (kit) return grant;
  if (!unavailable) return std::unexpected(kit.error());
  if (auto fifo = via_sched_fifo(buffer_us); !fifo)
    return std::unexpected(RtError{fmt::format("{}; {}", kit.error().text, fifo.error().text)});
  return grant;
}

// A buffer length of 0 passes the limit check for want of a real one. No grant comes back, so the
// old policy is not recorded.
std::expected<void, RtError> raise_current_thread_fifo(std::uint32_t priority) { return via_sched_fifo(0, priority); }

// Scheduling calls with pid 0 act on the caller, so a grant from another thread is refused. The
// lowered RLIMIT_RTTIME stays in force.
std::expected<void, RtError> demote_current_thread(const RtGrant& grant) {
  if (gettid() != grant.tid)
    return std::unexpected(RtError{fmt::format("thread {} cannot demote thread {}", gettid(), grant.tid)});
  sched_param param{};
  param.sched_priority = grant.old_priority;
  // The reset-on-fork flag stays: without privilege it cannot be cleared, and it is harmless.
  if (sched_setscheduler(0, grant.old_policy | SCHED_RESET_ON_FORK, &param) != 0)
    return std::unexpected(RtError{"sched_setscheduler: " + tavrin::error::os_error_text(errno)});
  return {};
}

}  // namespace tavrin::audio::pipeline::output
