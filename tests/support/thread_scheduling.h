#pragma once

// The scheduling of a process's threads, read by name from /proc: for tests of which threads run
// at real-time priority.

#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

// The policy (SCHED_RESET_ON_FORK left out) and priority of one thread.
using Scheduling = std::pair<int, int>;

// Each thread of `process` ("self" or a pid) whose name starts with `prefix`, in /proc's order.
inline std::vector<Scheduling> scheduling_of_threads(const std::string& prefix, const std::string& process = "self") {
  std::vector<Scheduling> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with(prefix)) continue;
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_param param{};
    const int policy = sched_getscheduler(tid);
    if (policy < 0 || sched_getparam(tid, &param) != 0) continue;  // it has just ended
    found.emplace_back(policy & ~SCHED_RESET_ON_FORK, param.sched_priority);
  }
  return found;
}

// Whether this process may raise a thread to SCHED_FIFO `priority` (tried on a thread of its own).
inline bool may_raise_to_fifo(int priority) {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = priority;
    allowed = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
  }).join();
  return allowed;
}

}  // namespace tavrin::testing
