#pragma once

// `tavrin-engine serve` as a child process of a test: the application's command table driven
// the way the page drives it. A thread of the launcher reads every line the runner prints;
// answers are found by their request's id, events keep the order they were printed in.
//
//   testing::ServeProcess serve;
//   auto answer = serve.call("list_input_devices");   // {"id": 1, "ok": [...]}
//   auto started = serve.wait_event("audio://state", [](const auto& p) { return p["kind"] == "started"; });
//
// The runner's log goes to a file (log_path()). Destruction closes its input, lets it stop its
// pipeline and exit, and stops it by its pid (SIGTERM, then SIGKILL) when it does not.

#include "tests/support/child_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ServeProcess {
 public:
  struct Options {
    std::string data_dir{};  // --data-dir; the runner's default when empty
    std::vector<std::pair<std::string, std::string>> environment{};
    std::vector<std::string> extra_args{};
    // Put before the runner's own command line (for instance "unshare", "--net").
    std::vector<std::string> wrapper{};
  };

  ServeProcess() : ServeProcess(Options{}) {}
  explicit ServeProcess(Options options);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool started() const noexcept { return child_.started(); }
  pid_t pid() const noexcept { return child_.pid(); }
  const std::string& log_path() const noexcept { return log_path_; }
  // The runner's log so far.
  std::string log() const;

  // Sends {"id", "cmd", "args"}; returns the id.
  std::int64_t send(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends one raw line (a line feed is added).
  bool send_line(std::string_view line);
  // The whole answer line for `id` ({"id", "ok"} or {"id", "error"}), once it has come.
  std::optional<nlohmann::json> answer(std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send() and answer().
  std::optional<nlohmann::json> call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The first answer line, in arrival order, that `match` accepts (for answers to raw lines).
  std::optional<nlohmann::json> wait_answer(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The payload of the first event `name`, at or after position `from` of events(), that `match`
  // accepts.
  std::optional<nlohmann::json> wait_event(std::string_view name,
                                           const std::function<bool(const nlohmann::json&)>& match = nullptr,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                           std::size_t from = 0);
  // Every event line so far, {"event", "payload"}, in the order printed.
  std::vector<nlohmann::json> events() const;
  // Every line so far, answers and events, as printed.
  std::vector<std::string> lines() const;

  // Ends its input; the runner then finishes what it was asked and exits.
  void close_input() noexcept { child_.close_input(); }
  // SIGTERM to its pid.
  void terminate() noexcept;
  // Its exit status once it has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_lines();

  std::string log_path_;
  ChildProcess child_;
  std::int64_t next_id_ = 1;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> answers_;
  std::vector<nlohmann::json> events_;
  bool output_ended_ = false;
  std::thread reader_;
};

}  // namespace tavrin::testing
