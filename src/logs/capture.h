#pragma once

#include "logs/log.h"
#include "logs/ring.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::logs {

// For tests: collects every record that passes the filter while it lives, rendered as the ring
// would keep it.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<LogLine> lines() const;
  // Whether some record's text equals `message`, or starts with it followed by a blank.
  bool has(std::string_view message) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::logs
