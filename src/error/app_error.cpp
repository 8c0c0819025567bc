/*
 * Renders an AppError in its text forms. The display text is the base: the JSON value and fmt
 * output are both made from it, so a change to a prefix shows in all three, while the debug form
 * is built separately from the kind's name.
 */
#include "error/app_error.h"

#include <fmt/format.h>

#include "json/escape.h"

#include <nlohmann/json.hpp>

namespace tavrin::error {

std::string_view kind_name(AppError::Kind kind) noexcept {
  switch (kind) {
    case AppError::Kind::Device: return "Device";
    case AppError::Kind::Host: return "Host";
    case AppError::Kind::Stream: return "Stream";
    case AppError::Kind::Plugin: return "Plugin";
    case AppError::Kind::Validation: return "Validation";
    case AppError::Kind::NotRunning: return "NotRunning";
    case AppError::Kind::AlreadyRunning: return "AlreadyRunning";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Device: return "audio device error: " + text_;
    case Kind::Host: return "audio host error: " + text_;
    case Kind::Stream: return "audio stream error: " + text_;
    case Kind::Plugin: return "plugin error: " + text_;
    case Kind::Validation: return "invalid graph: " + text_;
    case Kind::NotRunning: return "not running";
    case Kind::AlreadyRunning: return "already running";
  }
  return {};
}

std::string AppError::debug() const {
  std::string out(kind_name(kind_));
  // Decided by kind, not by empty text: a Plugin error with no text still prints as Plugin("").
  if (kind_ == Kind::NotRunning || kind_ == Kind::AlreadyRunning) return out;
  out += '(';
  out += tavrin::json::quoted_escaped(text_);
  out += ')';
  return out;
}

nlohmann::json AppError::to_json() const { return display(); }

}  // namespace tavrin::error

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::error::AppError>::format(const tavrin::error::AppError& e,
                                                                              format_context& ctx) const {
  // Passes the whole text to the string formatter, so "{:>14}" pads "not running" with three
  // spaces.
  return fmt::formatter<std::string_view>::format(e.display(), ctx);
}
