#pragma once

// The process-wide application handle as the core sees it: the way events reach the interface.
// The desktop shell provides the real one; components get a shared reference and may emit from
// any thread.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers the event `name` with `payload` to the interface. False when it could not be
  // delivered; callers in the core ignore that.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) noexcept = 0;
  // The same with a payload that is ready-made JSON text, for records whose key order is part of
  // their form (the value tree would sort the keys). The desktop shell passes the text on as it
  // is; this default goes through the value tree.
  virtual bool emit_text(std::string_view name, std::string_view payload_json) noexcept {
    try {
      return emit(name, nlohmann::json::parse(payload_json));
    } catch (...) {
      return false;
    }
  }
  // Runs `task` on the main thread, the one serving the desktop event loop: at once, inside this
  // call, when the caller is that thread; otherwise queued behind the loop's other work. When it
  // cannot be queued (the loop has ended, or this handle has no loop) the task is dropped unrun
  // and the error text says why.
  virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept {
    (void)task;
    return std::unexpected(std::string("this application handle has no main thread"));
  }
  // Queues `task` behind the loop's other work even when the caller is the main thread, so that
  // the caller goes on before the task runs. Dropped unrun, with an error, like the above.
  virtual std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept {
    (void)task;
    return std::unexpected(std::string("this application handle has no main thread"));
  }
};

using SharedAppHandle = std::shared_ptr<AppHandle>;

}  // namespace tavrin::commands
