#pragma once

// For tests: caps the size of every file this process writes (RLIMIT_FSIZE), so that a write
// crossing the cap is cut short and the next one fails with EFBIG — a partial write followed by
// an error, on a real regular file. SIGXFSZ is ignored while the cap holds.

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace tavrin::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  void set(std::uint64_t bytes) {
    const rlimit capped{static_cast<rlim_t>(bytes), saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  // Back to what the process had before.
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace tavrin::testing
