/*
 * Collects log records in memory for tests. Construction registers a shared state as a sink,
 * writers' threads render records into it, and destruction unregisters it; the queries take the
 * same mutex as the writers.
 */
#include "logs/capture.h"

#include "logs/message_visitor.h"

namespace tavrin::logs {

struct Capture::State final : Sink {
  mutable std::mutex mutex;
  std::vector<LogLine> lines;  // guarded by mutex

  void on_record(const Record& record) noexcept override {
    try {
      // Rendering happens before the lock, so writers queue only for the append; record.time is
      // not kept.
      LogLine line{0, std::string(level_text(record.level)), std::string(record.target), render_fields(record.fields)};
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    } catch (...) {
    }
  }
};

Capture::Capture() : state_(std::make_shared<State>()) { add_sink(state_); }
Capture::~Capture() { remove_sink(state_.get()); }

std::vector<LogLine> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool Capture::has(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& l : state_->lines) {
    // has("ab") accepts "ab" and "ab n=1" but not "abc".
    if (l.message == message || (l.message.starts_with(message) && l.message.size() > message.size() &&
                                 l.message[message.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace tavrin::logs
