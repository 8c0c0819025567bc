#pragma once

// The resources a page holds by id (open stores, found updates): made by a plugin or a command,
// addressed by the page as "rid", dropped by "plugin:resources|close". Any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin::shell::plugins {

class Resources {
 public:
  Resources() = default;
  // Only for handing a fresh table to the managed state.
  Resources(Resources&& other) noexcept : next_(other.next_), held_(std::move(other.held_)) {}
  Resources& operator=(Resources&&) = delete;

  std::uint32_t add(std::shared_ptr<void> value, std::string kind) {
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_++;
    held_.emplace(rid, Held{std::move(value), std::move(kind)});
    return rid;
  }
  // The resource `rid` when it is of `kind`.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid, std::string_view kind) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(rid);
    if (it == held_.end() || it->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return held_.erase(rid) > 0;
  }

 private:
  struct Held {
    std::shared_ptr<void> value;
    std::string kind;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;              // guarded by mutex_
  std::map<std::uint32_t, Held> held_;  // guarded by mutex_
};

}  // namespace tavrin::shell::plugins
