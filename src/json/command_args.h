#pragma once

// Looking up and reading the arguments of an IPC command. Every argument of every command goes
// through here, so that the interface gets the same texts for every command:
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
//   "command {} missing required key {}"
// and any failure, of the lookup or of the reader, wrapped as
//   "invalid args `{key}` for command `{command}`: {failure}".

#include <string>
#include <string_view>
#include <type_traits>

#include "json/parse.h"
#include "json/read.h"

namespace tavrin::json {

// The arguments of one IPC call: a JSON value (an object, normally), or a raw bytes payload.
class CommandArgs {
 public:
  static CommandArgs of(const Value& value) { return CommandArgs(&value); }
  static CommandArgs bytes() { return CommandArgs(nullptr); }

  // Null for a bytes payload.
  const Value* value() const noexcept { return value_; }

 private:
  explicit CommandArgs(const Value* value) : value_(value) {}
  const Value* value_;  // not owned
};

// The value under `key` (null included), or the lookup's failure text, not yet wrapped. A JSON
// payload that is not an object holds no keys.
Result<const Value*> find_arg(std::string_view command, const CommandArgs& args, std::string_view key);

// "invalid args `{key}` for command `{command}`: {failure}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view failure);

// The argument error for a key repeated inside an IPC call's argument object: `repeated.path` is
// relative to that object, so its first key (or, at the object's own level, the repeated key)
// names the argument. A repeated key would otherwise be read as its last value.
std::string repeated_arg_failure(std::string_view command, const RepeatedKey& repeated);

// Looks `key` up and reads its value with `reader` (const Value& -> Result<T>). A command decodes
// its arguments in parameter order and stops at the first failure.
template <typename Reader>
auto decode_arg_with(std::string_view command, const CommandArgs& args, std::string_view key, Reader&& reader)
    -> std::invoke_result_t<Reader, const Value&> {
  auto found = find_arg(command, args, key);
  if (!found) return std::unexpected(invalid_args(key, command, found.error()));
  auto result = reader(**found);
  if (!result) return std::unexpected(invalid_args(key, command, result.error()));
  return result;
}

// Looks `key` up and reads it by json::read<T>.
template <typename T>
Result<T> decode_arg(std::string_view command, const CommandArgs& args, std::string_view key) {
  return decode_arg_with(command, args, key, [](const Value& v) { return read<T>(v); });
}

}  // namespace tavrin::json
