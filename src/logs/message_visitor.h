#pragma once

#include "logs/log.h"

#include <string>

namespace tavrin::logs {

// Builds the one-line text of a record from its fields: a field named "message" appends its
// text alone, every other field appends " name=value"; nothing else is added.
class MessageVisitor {
 public:
  void record_formatted(std::string_view name, std::string_view text);
  void record_str(std::string_view name, std::string_view text);
  void record_i64(std::string_view name, std::int64_t v);
  void record_u64(std::string_view name, std::uint64_t v);
  void record_i128(std::string_view name, I128 v);
  void record_u128(std::string_view name, U128 v);
  void record_f64(std::string_view name, double v);
  void record_bool(std::string_view name, bool v);
  void record_bytes(std::string_view name, std::span<const std::uint8_t> v);
  void record_error(std::string_view name, std::string_view display_text);

  // Hands one field to the method of its kind.
  void visit(const Field& field);

  std::string take() && { return std::move(text_); }

 private:
  void append(std::string_view name, std::string_view value);

  std::string text_;
};

}  // namespace tavrin::logs
