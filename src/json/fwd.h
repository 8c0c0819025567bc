#pragma once

// The names of the JSON value tree without its definition, for headers that only pass values
// by reference or declare what reads them; the code that touches a value includes json/value.h.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin::json {

// The JSON value tree. Objects keep their keys sorted by unsigned byte order and hold each key
// once; the record reader relies on both.
using Value = nlohmann::json;

// A read gives the value or the failure text passed on unchanged to the interface.
template <typename T>
using Result = std::expected<T, std::string>;

class CommandArgs;

// How the parser treats a key repeated within one object (declared here for the default arguments
// of functions that parse).
enum class DuplicateKeys : std::uint8_t {
  KeepLast,  // the value tree's own rule: a repeated key keeps its last value
  Refuse,    // a key repeated within one object fails with "duplicate field `{}`"
};

}  // namespace tavrin::json
