#pragma once

#include "logs/log.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::logs {

// One kept record, as "get_logs" hands it to the interface.
struct LogLine {
  std::uint64_t at = 0;  // wall-clock milliseconds since the Unix epoch; 0 before the epoch
  std::string level;     // "TRACE" … "ERROR"
  std::string target;
  std::string message;  // the fields rendered by MessageVisitor

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// {"at":…,"level":…,"target":…,"message":…}, keys in that order.
nlohmann::ordered_json to_json(const LogLine& line);

inline constexpr std::size_t RING_CAPACITY = 2000;

// The process-wide ring of the most recent records, oldest at the front. Exists from process
// start; the lock is held only to drop the oldest and append an already built record.
struct LogBuffer {
  std::mutex mutex;
  std::deque<LogLine> lines;  // guarded by mutex
};
extern LogBuffer BUFFER;

// The sink that feeds BUFFER. Stateless: everything lives in BUFFER.
class RingLayer final : public Sink {
 public:
  void on_record(const Record& record) noexcept override;
};

// A copy of the ring, oldest first.
std::vector<LogLine> snapshot();
void clear();

// Bodies of the commands "get_logs" (the ring as a JSON array, oldest first) and "clear_logs"
// (null). Neither can fail.
nlohmann::ordered_json get_logs();
nlohmann::ordered_json clear_logs();

}  // namespace tavrin::logs
