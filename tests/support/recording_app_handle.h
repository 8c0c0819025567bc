/*
 * Wraps another application handle and keeps a copy of what passes through its two emit calls,
 * which payloads() later filters by name. Emitting threads and the reading test share events_
 * under mutex_. An event is recorded first and forwarded second, with the lock already released,
 * so the inner handle never runs under it. The window and main-thread calls go straight through
 * and leave no record.
 */
#pragma once

// For tests: the real application handle with every emitted event also kept, so a test can wait
// for the events a component sends to the interface. Everything else is passed on unchanged.

#include "commands/app_handle.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

class RecordingAppHandle final : public commands::AppHandle {
 public:
  // `inner` must not be null: the forwarding calls dereference it unchecked.
  explicit RecordingAppHandle(commands::SharedAppHandle inner) : inner_(std::move(inner)) {}

  // The payloads of the events named `name`, in emission order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    // Copies are returned, so the result stays valid while other threads go on emitting. A name
    // that was never emitted gives an empty vector.
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

  bool emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    // The function is noexcept, so a failure to store the copy is swallowed here; the event still
    // goes to the inner handle, whose result is returned. An event the inner handle turns down is
    // therefore recorded too.
    try {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    } catch (...) {
    }
    return inner_->emit(name, payload);
  }
  bool emit_text(std::string_view name, std::string_view payload_json) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      // Parsing throws on malformed JSON, before anything is appended: such text is missing from
      // payloads() but is still forwarded as it came.
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload_json));
    } catch (...) {
    }
    return inner_->emit_text(name, payload_json);
  }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) noexcept override {
    return inner_->run_on_main_thread(std::move(task));
  }
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept override {
    return inner_->post_to_main_thread(std::move(task));
  }
  std::expected<void, std::string> create_window(commands::WindowRequest request) noexcept override {
    return inner_->create_window(std::move(request));
  }
  bool focus_window(std::string_view label) noexcept override { return inner_->focus_window(label); }
  bool set_window_inner_size(std::string_view label, double width, double height) noexcept override {
    return inner_->set_window_inner_size(label, width, height);
  }
  bool request_window_close(std::string_view label) noexcept override { return inner_->request_window_close(label); }
  std::optional<double> window_scale_factor(std::string_view label) noexcept override {
    return inner_->window_scale_factor(label);
  }
  std::optional<commands::PixelSize> window_inner_size(std::string_view label) noexcept override {
    return inner_->window_inner_size(label);
  }
  std::optional<commands::PixelSize> window_outer_size(std::string_view label) noexcept override {
    return inner_->window_outer_size(label);
  }
  std::expected<commands::NativeWindow, std::string> native_window(std::string_view label) noexcept override {
    return inner_->native_window(label);
  }

 private:
  commands::SharedAppHandle inner_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace tavrin::testing
