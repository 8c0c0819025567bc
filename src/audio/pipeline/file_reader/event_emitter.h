#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tavrin::audio::pipeline::file_reader {

// Event emission of the application handle: delivers a named event with a JSON payload to the
// interface. Callable from any thread; callers here ignore whether delivery worked.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // False when the event could not be delivered.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) noexcept = 0;
};

}  // namespace tavrin::audio::pipeline::file_reader
