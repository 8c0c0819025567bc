#pragma once

// The shell's managed-state registry: one shared value per type, registered once and handed to
// every command that asks for that type. Safe from any thread.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tavrin::shell {

class ManagedState {
 public:
  // Registers `value` as the one T. False, keeping the first, when a T is registered already.
  template <typename T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
  }

  // The registered T, or null. The value lives as long as any holder of the pointer.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;  // guarded by mutex_
};

}  // namespace tavrin::shell
