#pragma once

// For tests: an application handle that keeps every event it is given.

#include "commands/app_handle.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::commands {

class CapturingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  bool emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
      return true;
    } catch (...) {
      return false;
    }
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace tavrin::commands
