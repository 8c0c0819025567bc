/*
 * Runs the engine's serve command as a child and exchanges JSON lines with it. A reader thread
 * sorts the output into events_ and answers_, keeping the raw text in lines_, and signals
 * arrived_; the wait functions search those vectors under the same mutex_. Nothing is removed from
 * them, so a reply that comes before its wait begins is still found. The destructor ends the child
 * first, then joins the reader, then closes the pipes.
 */
#include "tests/support/serve_process.h"

#include "tests/support/pipewire_session.h"

#include <fmt/format.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::testing {

namespace {

std::string tool_path() {
  // Without the variable the path is relative, so the test must run from the directory that holds
  // `build`.
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  return (std::filesystem::path(bin ? bin : "build") / "tools" / "tavrin-engine").string();
}

std::vector<std::string> argv_of(const ServeProcess::Options& options) {
  // The wrapper goes first, so that it is the program started and gets the tool as its argument:
  // wrapper {"w"} and data directory "d" give w, the tool's path, serve, --data-dir, d, then the
  // extra arguments.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(tool_path());
  argv.emplace_back("serve");
  if (!options.data_dir.empty()) {
    argv.emplace_back("--data-dir");
    argv.push_back(options.data_dir);
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  return argv;
}

std::string next_log_path() {
  // The counter gives runners in one test process separate logs: serve-0.log, serve-1.log and so
  // on.
  static std::atomic<int> count{0};
  return temp_path(fmt::format("serve-{}.log", count.fetch_add(1)));
}

}  // namespace

ServeProcess::ServeProcess(Options options)
    : log_path_(next_log_path()),
      child_(argv_of(options),
             ChildProcess::Options{
                 .output_path = log_path_, .environment = options.environment, .report_fd = 1, .pipe_input = true}) {
  if (child_.started()) reader_ = std::thread([this] { read_lines(); });
}

ServeProcess::~ServeProcess() {
  // End of input comes first and gives the runner up to 15 s to leave by itself; then SIGTERM gets
  // 5 s, and SIGKILL follows.
  child_.close_input();
  if (child_.started() && !child_.wait(std::chrono::seconds(15))) {
    terminate();
    if (!child_.wait(std::chrono::seconds(5))) ::kill(child_.pid(), SIGKILL);
  }
  // The reader meets the end of the output once the runner has gone; only then may the child's
  // pipes be closed.
  if (reader_.joinable()) reader_.join();
  child_.stop();
}

void ServeProcess::read_lines() {
  while (child_.report_open()) {
    auto line = child_.read_line(std::chrono::milliseconds(200));
    // No line may just mean that 200 ms passed; the loop condition decides whether the output is
    // over.
    if (!line) continue;
    // With exceptions off, text that is not JSON yields a value that is no object, so it is kept
    // in lines_ alone. A throw here would end the whole test process.
    nlohmann::json value = nlohmann::json::parse(*line, nullptr, false);
    std::lock_guard lock(mutex_);
    lines_.push_back(*line);
    if (value.is_object() && value.contains("event")) {
      events_.push_back(std::move(value));
    } else if (value.is_object()) {
      answers_.push_back(std::move(value));
    }
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters when the child is gone, so that they return none at once instead of sitting out
  // their timeout.
  output_ended_ = true;
  arrived_.notify_all();
}

std::string ServeProcess::log() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::int64_t ServeProcess::send(std::string_view cmd, const nlohmann::json& args) {
  const std::int64_t id = next_id_++;
  // dump() escapes line breaks inside strings, so one request stays one line.
  send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

bool ServeProcess::send_line(std::string_view line) { return child_.write(std::string(line) + "\n"); }

std::optional<nlohmann::json> ServeProcess::wait_answer(const std::function<bool(const nlohmann::json&)>& match,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // `match` runs with mutex_ held and must not call members that lock it. The search starts at the
  // oldest answer each time, so a repeated call with the same test returns the same answer.
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& answer : answers_) {
      if (match(answer)) {
        found = answer;
        return true;
      }
    }
    return output_ended_;
  });
  return found;
}

std::optional<nlohmann::json> ServeProcess::answer(std::int64_t id, std::chrono::milliseconds timeout) {
  // An answer without an id compares as null, which equals no number, and is passed over.
  return wait_answer([id](const nlohmann::json& a) { return a.value("id", nlohmann::json()) == id; }, timeout);
}

std::optional<nlohmann::json> ServeProcess::call(std::string_view cmd, const nlohmann::json& args,
                                                 std::chrono::milliseconds timeout) {
  return answer(send(cmd, args), timeout);
}

std::optional<nlohmann::json> ServeProcess::wait_event(std::string_view name,
                                                       const std::function<bool(const nlohmann::json&)>& match,
                                                       std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  arrived_.wait_for(lock, timeout, [&] {
    // `from` is an index into events(): taking its size before an action and passing it here
    // ignores what came earlier. With 3, events 0 to 2 are skipped. An empty `match` accepts any
    // payload.
    for (std::size_t i = from; i < events_.size(); ++i) {
      const auto& event = events_[i];
      if (event["event"] == name && (!match || match(event["payload"]))) {
        found = event["payload"];
        return true;
      }
    }
    return output_ended_;
  });
  return found;
}

std::vector<nlohmann::json> ServeProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> ServeProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ServeProcess::terminate() noexcept {
  // Never a pid that has been reaped, and may since name another process.
  if (child_.started() && !child_.ended()) ::kill(child_.pid(), SIGTERM);
}

std::optional<int> ServeProcess::wait_exit(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

}  // namespace tavrin::testing
