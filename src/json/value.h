#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::json {

// The JSON value tree. Objects keep their keys sorted by unsigned byte order and hold each key
// once; the record reader relies on both.
using Value = nlohmann::json;

// A read gives the value or the failure text passed on unchanged to the interface.
template <typename T>
using Result = std::expected<T, std::string>;

}  // namespace tavrin::json
