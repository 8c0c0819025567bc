#pragma once

#include "logs/log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavrin::logs {

// Writes "2026-01-02T03:04:05.678901Z  INFO audio::engine: message key=value" lines, with ANSI
// colours when asked.
//
// A writer never waits for the reader of the output: a pipe or terminal that is full (a stalled
// consumer of standard output) makes the sink drop whole lines and count them, and the next line
// that fits is preceded by one saying how many were dropped. Output to a regular file is written
// as usual.
class ConsoleSink final : public Sink {
 public:
  ConsoleSink(std::FILE* out, bool colour);
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  void on_record(const Record& record) noexcept override;

  // The line without its line break; exposed for tests.
  std::string format(const Record& record) const;
  // Lines dropped because the output was full, since the sink was made.
  std::uint64_t dropped() const noexcept { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  enum class Mode { Blocking, NonBlocking, Socket };
  // Writes as much of `data` as the output takes now; returns the bytes written, or -1 with
  // errno on failure.
  long write_some(const char* data, std::size_t size) noexcept;
  // Writes `pending_`; true when it is all out.
  bool drain_pending() noexcept;

  bool colour_;
  int fd_ = -1;      // what is written to: the output's descriptor, or our non-blocking one
  bool own_fd_ = false;
  Mode mode_ = Mode::Blocking;
  std::mutex mutex_;         // keeps lines whole when threads write at once; held only for writes that never wait
  std::string pending_;      // the rest of a line the output took only in part
  std::uint64_t dropped_ = 0;  // since the last notice
  std::atomic<std::uint64_t> dropped_total_{0};
};

// The start-up of init_from_env with the console sink on `console` in place of standard output,
// for a program whose standard output carries data.
bool init_from_env(std::FILE* console);

}  // namespace tavrin::logs
