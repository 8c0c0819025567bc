#pragma once

// The process-wide application handle as the core sees it: the way events reach the interface.
// The desktop shell provides the real one; components get a shared reference and may emit from
// any thread.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace tavrin::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers the event `name` with `payload` to the interface. False when it could not be
  // delivered; callers in the core ignore that.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) noexcept = 0;
};

using SharedAppHandle = std::shared_ptr<AppHandle>;

}  // namespace tavrin::commands
