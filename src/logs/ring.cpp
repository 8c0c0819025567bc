/*
 * Keeps recent log records in memory for the interface. RingLayer renders each record into a
 * LogLine and stores it in BUFFER; get_logs and clear_logs reach the same buffer through snapshot
 * and clear, each under its mutex.
 */
#include "logs/ring.h"

#include "logs/message_visitor.h"

#include <nlohmann/json.hpp>

namespace tavrin::logs {

LogBuffer BUFFER;

nlohmann::ordered_json to_json(const LogLine& line) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = line.at;
  j["level"] = line.level;
  j["target"] = line.target;
  j["message"] = line.message;
  return j;
}

void RingLayer::on_record(const Record& record) noexcept {
  // The function is noexcept, so an exception leaving it would end the process.
  try {
    LogLine line;
    line.message = render_fields(record.fields);
    const auto since_epoch = record.time.time_since_epoch();
    // A negative count cast to unsigned would become a huge time.
    if (since_epoch.count() >= 0) {
      line.at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    }
    line.level = std::string(level_text(record.level));
    line.target = std::string(record.target);

    std::lock_guard lock(BUFFER.mutex);
    // Dropping before appending keeps the size within the limit: at 2000 lines one leaves, one
    // enters.
    if (BUFFER.lines.size() >= RING_CAPACITY) BUFFER.lines.pop_front();
    BUFFER.lines.push_back(std::move(line));
  } catch (...) {
    // Out of memory while building the line: the record is dropped, the writer goes on.
  }
}

std::vector<LogLine> snapshot() {
  std::lock_guard lock(BUFFER.mutex);
  return {BUFFER.lines.begin(), BUFFER.lines.end()};
}

void clear() {
  std::lock_guard lock(BUFFER.mutex);
  BUFFER.lines.clear();
}

nlohmann::ordered_json get_logs() {
  auto arr = nlohmann::ordered_json::array();
  // Works on a copy, so writers are not held up while the JSON is built.
  for (const auto& line : snapshot()) arr.push_back(to_json(line));
  return arr;
}

nlohmann::ordered_json clear_logs() {
  clear();
  return nullptr;
}

}  // namespace tavrin::logs
