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

  // Also recorded as an event with the parsed payload, in the same order.
  bool emit_text(std::string_view name, std::string_view payload_json) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload_json)});
      texts_.push_back({std::string(name), std::string(payload_json)});
      return true;
    } catch (...) {
      return false;
    }
  }

  struct TextEvent {
    std::string name;
    std::string payload_json;
    friend bool operator==(const TextEvent&, const TextEvent&) = default;
  };
  std::vector<TextEvent> text_events() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;     // guarded by mutex_
  std::vector<TextEvent> texts_;  // guarded by mutex_
};

}  // namespace tavrin::commands
