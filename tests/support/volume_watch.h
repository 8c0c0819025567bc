#pragma once

// What the watch tests share: one capturing application handle for the whole process (the
// dispatcher keeps the handle of its first caller), pactl, and the watcher threads alive.

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/volume/watch.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::volume::watch::testing_support {

inline const std::shared_ptr<commands::CapturingAppHandle>& app() {
  static const auto handle = std::make_shared<commands::CapturingAppHandle>();
  return handle;
}

// The payloads of every "audio://device_volume" event for `name`, in order.
inline std::vector<nlohmann::json> events_for(const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& event : app()->events()) {
    if (event.name == EVENT && event.payload.value("name", "") == name) out.push_back(event.payload);
  }
  return out;
}

inline bool pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto status = tavrin::testing::run_to_end(argv, std::chrono::seconds(10));
  return status && *status == 0;
}

// The pulse server lists a node a moment after PipeWire does.
inline bool pulse_knows(device::DeviceKind kind, const std::string& name) {
  return tavrin::testing::wait_until([&] { return linux_os::device_volume(kind, name).has_value(); },
                                     std::chrono::seconds(10));
}

// Sets the sink to successive volumes from `percent` % until the dispatcher emits one of them:
// a change made before the watcher has subscribed goes unseen.
inline bool change_until_seen(const std::string& sink, int percent) {
  for (int tries = 0; tries < 20; ++tries, ++percent) {
    if (!pactl({"set-sink-volume", sink, std::to_string(percent) + "%"})) return false;
    const float wanted = static_cast<float>(percent) / 100.0f;
    const bool seen = tavrin::testing::wait_until(
        [&] {
          const auto events = events_for(sink);
          return !events.empty() && std::abs(events.back().at("scalar").get<float>() - wanted) < 1e-3f;
        },
        std::chrono::milliseconds(1500));
    if (seen) return true;
  }
  return false;
}

// Threads of this process named `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

}  // namespace tavrin::audio::volume::watch::testing_support
