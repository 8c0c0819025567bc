#pragma once

// For tests: a secret store held in memory, with switches that make it fail like a desktop
// secret store without a provider.

#include "auth/secret_store.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::testing {

class MemorySecretStore final : public auth::SecretStore {
 public:
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  bool write(std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (failing_) return false;
    secret_ = std::string(secret);
    return true;
  }
  bool remove() override {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (failing_ || !secret_) return false;
    secret_.reset();
    return true;
  }

  void put(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }
  void set_failing(bool f) {
    std::lock_guard lock(mutex_);
    failing_ = f;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;  // guarded by mutex_
  bool failing_ = false;               // guarded by mutex_
  int writes_ = 0;                     // guarded by mutex_
  int removes_ = 0;                    // guarded by mutex_
};

}  // namespace tavrin::testing
