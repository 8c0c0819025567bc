#pragma once

// Reading a plugin command's argument object: camelCase keys, and the refusal texts a caller
// sees when one is missing or of the wrong kind.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell::plugins {

inline std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

inline std::string wrong_kind(std::string_view command, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

// A required text.
inline std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view command,
                                                        std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(missing_key(command, key));
  if (!it->is_string()) return std::unexpected(wrong_kind(command, key, "a string"));
  return it->get<std::string>();
}

// An optional text: absent or null gives nullopt.
inline std::expected<std::optional<std::string>, std::string> optional_text_arg(const nlohmann::json& args,
                                                                                std::string_view command,
                                                                                std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(wrong_kind(command, key, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// The value under `key`, or null.
inline const nlohmann::json& value_arg(const nlohmann::json& args, std::string_view key) {
  static const nlohmann::json null;
  const auto it = args.find(key);
  return it == args.end() ? null : *it;
}

}  // namespace tavrin::shell::plugins
