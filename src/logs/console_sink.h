#pragma once

#include "logs/log.h"

#include <cstdio>
#include <mutex>

namespace tavrin::logs {

// Writes "2026-01-02T03:04:05.678901Z  INFO tavrin::audio::engine: message key=value" lines,
// with ANSI colours when asked.
class ConsoleSink final : public Sink {
 public:
  ConsoleSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}
  void on_record(const Record& record) noexcept override;

  // The line without its line break; exposed for tests.
  std::string format(const Record& record) const;

 private:
  std::FILE* out_;
  bool colour_;
  std::mutex mutex_;  // keeps lines whole when threads write at once
};

}  // namespace tavrin::logs
