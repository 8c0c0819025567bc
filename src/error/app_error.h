#pragma once

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::error {

// The one error type that commands return to the interface and that the audio control thread
// answers with. The interface matches some of these texts ("not running", "choose-file (node ")
// by content, so the display forms below are a contract.
class AppError {
 public:
  enum class Kind : std::uint8_t { Device, Host, Stream, Plugin, Validation, NotRunning, AlreadyRunning };

  static AppError device(std::string text) { return {Kind::Device, std::move(text)}; }
  static AppError host(std::string text) { return {Kind::Host, std::move(text)}; }
  static AppError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
  static AppError plugin(std::string text) { return {Kind::Plugin, std::move(text)}; }
  static AppError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static AppError not_running() { return {Kind::NotRunning, {}}; }
  static AppError already_running() { return {Kind::AlreadyRunning, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text; empty for NotRunning and AlreadyRunning.
  const std::string& text() const noexcept { return text_; }

  // "audio stream error: {}" and the like: what users, logs and the interface see.
  std::string display() const;
  // Variant name with the carried text as an escaped string literal: Stream("audio thread is gone").
  std::string debug() const;
  // A JSON string holding the display text; also the rejection value of a failed IPC call.
  nlohmann::json to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

std::string_view kind_name(AppError::Kind kind) noexcept;

}  // namespace tavrin::error

template <>
struct fmt::formatter<tavrin::error::AppError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::error::AppError& e, format_context& ctx) const;
};
