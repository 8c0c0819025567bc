#pragma once

// Holds back repeated warnings: the first one, then at most one per interval, each telling how
// many events it stands for. A flood of bad datagrams or failing sends must not flood the log.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrin::logs {

inline constexpr std::chrono::seconds WARNING_LOG_INTERVAL{5};

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(Clock::duration interval = WARNING_LOG_INTERVAL) noexcept : interval_(interval) {}

  // Counts one event; when a record is due, how many events it stands for (this one included).
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) noexcept {
    ++since_last_;
    if (logged_once_ && now - last_ < interval_) return std::nullopt;
    logged_once_ = true;
    last_ = now;
    const auto count = since_last_;
    since_last_ = 0;
    return count;
  }

 private:
  Clock::duration interval_;
  bool logged_once_ = false;
  Clock::time_point last_{};
  std::uint64_t since_last_ = 0;
};

}  // namespace tavrin::logs
