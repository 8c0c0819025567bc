/*
 * Finds a command's argument by key and builds the error texts; decode_arg_with in the header
 * wraps what find_arg returns.
 */
#include "json/command_args.h"

#include <fmt/format.h>

#include "json/failure.h"

namespace tavrin::json {

Result<const Value*> find_arg(std::string_view command, const CommandArgs& args, std::string_view key) {
  const Value* payload = args.value();
  if (payload == nullptr) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  }
  if (payload->is_object()) {
    // A key that holds null counts as found. The pointer leads into the payload itself, so the
    // payload must outlive it.
    if (const auto it = payload->find(key); it != payload->end()) return &*it;
  }
  return std::unexpected(fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, failure);
}

std::string repeated_arg_failure(std::string_view command, const RepeatedKey& repeated) {
  // With path {"cfg"} and key "id" the text names argument `cfg` and reports duplicate field `id`;
  // with an empty path, `id` fills both places.
  const std::string& argument = repeated.path.empty() ? repeated.key : repeated.path.front();
  return invalid_args(argument, command, duplicate_field(repeated.key));
}

}  // namespace tavrin::json
