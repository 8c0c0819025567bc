/*
 * Writes each record as one line of text to the descriptor behind a stdio stream. The constructor
 * picks the way of writing from the kind of output: plain writes for a regular file, send for a
 * socket, a separately opened descriptor for a pipe or terminal. on_record formats before taking
 * the mutex, then finishes any half-written line before it starts a new one, and counts the lines
 * it cannot place.
 */
#include "logs/console_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tavrin::logs {

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::string format_time(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  auto frac = us % 1000000;
  // Division rounds towards zero, so a time before the epoch needs a borrow: -1 us gives 0 s and
  // -1, corrected to -1 s and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

std::string ConsoleSink::format(const Record& record) const {
  const std::string text = render_fields(record.fields);
  const auto level = level_text(record.level);
  if (!colour_) return fmt::format("{} {:>5} {}: {}", format_time(record.time), level, record.target, text);
  // The padding sits inside the colour codes, so the escape bytes do not count towards the width
  // of five.
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", format_time(record.time),
                     level_colour(record.level), level, record.target, text);
}

ConsoleSink::ConsoleSink(std::FILE* out, bool colour) : colour_(colour) {
  fd_ = out ? ::fileno(out) : -1;
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode)) return;
  // Linux cannot open a socket through /proc/self/fd, so write_some asks for non-blocking
  // behaviour on each send instead.
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
    return;
  }
  // A pipe or terminal: a description of our own that never blocks, so that the status flags
  // of the one shared with the parent process (a shell, a supervisor) stay as they are.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    fd_ = own;
    own_fd_ = true;
    mode_ = Mode::NonBlocking;
  }
}

ConsoleSink::~ConsoleSink() {
  if (fd_ >= 0) drain_pending();  // once more, without waiting
  if (own_fd_) ::close(fd_);
}

long ConsoleSink::write_some(const char* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = mode_ == Mode::Socket ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd_, data, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool ConsoleSink::drain_pending() noexcept {
  while (!pending_.empty()) {
    const long n = write_some(pending_.data(), pending_.size());
    if (n <= 0) return false;
    // Erasing as it goes lets a later call resume at the first unwritten byte.
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void ConsoleSink::on_record(const Record& record) noexcept {
  if (fd_ < 0) return;
  try {
    std::string line = format(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!drain_pending()) {
      ++dropped_;
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Joined to the line so that both go out in one write; if that fails, the count grows and the
    // notice is rebuilt next time.
    if (dropped_ > 0) {
      line = fmt::format("{} {:>5} logs: {} console lines dropped: output full\n", format_time(record.time), "WARN",
                         dropped_) +
             line;
    }
    const long n = write_some(line.data(), line.size());
    if (n < 0) {
      // Full (EAGAIN) or gone: this line is lost, and counted.
      ++dropped_;
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Reset even after a partial write: the rest of the notice is then in pending_.
    dropped_ = 0;
    // What the output did not take now goes out first next time, so lines stay whole.
    pending_.assign(line, static_cast<std::size_t>(n), std::string::npos);
  } catch (...) {
  }
}

}  // namespace tavrin::logs
