#pragma once

// Headless Chromium as a far peer, driven by tests/browser-rtc/peer.mjs over its standard input
// and output, one JSON command and one JSON reply per line. The page is served from memory and
// signalling travels through the pipes; `wrapper` puts the driver (and so the browser) inside a
// network namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrin::testing {

class BrowserPeer {
 public:
  // Debian's binary itself; /usr/bin/chromium is a wrapper script around it.
  static constexpr const char* CHROMIUM = "/usr/lib/chromium/chromium";

  static std::string source_dir() {
    const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
    return dir ? dir : ".";
  }

  // Why a browser cannot be driven here; empty when it can.
  static std::string unavailable() {
    if (::access(CHROMIUM, X_OK) != 0) return std::string("Chromium is not installed (") + CHROMIUM + ")";
    if (!std::filesystem::exists(source_dir() + "/tests/browser-rtc/node_modules/playwright-core")) {
      return "no tests/browser-rtc/node_modules: run scripts/install-deps";
    }
    return {};
  }

  // `page_scripts`: files under tests/browser-rtc loaded into the page after its own script.
  // `environment`: for the driver (TAVRIN_BROWSER_TRUSTED_SPKI, see peer.mjs).
  BrowserPeer(std::vector<std::string> wrapper, const std::filesystem::path& log,
              const std::vector<std::string>& page_scripts = {},
              std::vector<std::pair<std::string, std::string>> environment = {}) {
    wrapper.insert(wrapper.end(), {"node", source_dir() + "/tests/browser-rtc/peer.mjs", CHROMIUM});
    for (const auto& script : page_scripts) wrapper.push_back(source_dir() + "/tests/browser-rtc/" + script);
    process_ = std::make_unique<ChildProcess>(
        wrapper,
        ChildProcess::Options{
            .output_path = log.string(), .environment = std::move(environment), .report_fd = 1, .pipe_input = true});
  }
  ~BrowserPeer() { quit(); }
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // The next reply; {"ok":false,...} when none came in time (the page waits up to 60 s itself).
  nlohmann::json next(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto line = process_->read_line(limit);
    if (!line) return nlohmann::json{{"ok", false}, {"error", "no reply from the browser driver"}};
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded()) return nlohmann::json{{"ok", false}, {"error", "not JSON: " + *line}};
    return reply;
  }
  nlohmann::json call(const nlohmann::json& command, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    if (!process_->write(command.dump() + "\n")) {
      return nlohmann::json{{"ok", false}, {"error", "driver input closed"}};
    }
    return next(limit);
  }
  // The value of a page expression (awaited when it is a promise); null with the error reported.
  nlohmann::json eval(const std::string& expr, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return value_of(call({{"op", "eval"}, {"expr", expr}}, limit));
  }
  // The expression's value once it is truthy (at most `limit_ms`; the driver's own limit when 0).
  nlohmann::json wait(const std::string& expr, int limit_ms = 0) {
    nlohmann::json command{{"op", "wait"}, {"expr", expr}};
    if (limit_ms > 0) command["limit_ms"] = limit_ms;
    return value_of(call(command, std::chrono::milliseconds(limit_ms > 0 ? limit_ms + 30000 : 90000)));
  }

  // Closes the browser and waits for the driver to end (its output closes).
  void quit() {
    if (!process_ || !process_->write("{\"op\":\"quit\"}\n")) return;
    while (process_->read_line(std::chrono::seconds(30))) {
    }
    process_.reset();
  }

 private:
  static nlohmann::json value_of(const nlohmann::json& reply) {
    if (!reply.value("ok", false)) {
      ADD_FAILURE() << "browser: " << reply.dump();
      return nullptr;
    }
    return reply.value("value", nlohmann::json());
  }

  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::testing
