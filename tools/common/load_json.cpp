/*
 * Reads the whole file into memory before parsing it; failing to open or to parse prints one line
 * and returns nullopt.
 */
#include "tools/common/load_json.h"

#include "json/parse.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::tools {

std::optional<json::Value> load_json(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    fmt::print(stderr, "{}: cannot open\n", path);
    return std::nullopt;
  }
  std::stringstream text;
  // An empty file only sets failbit on text, so the parser still runs, on an empty string.
  text << in.rdbuf();
  // A repeated key would silently take its last value.
  auto value = json::parse(text.str(), json::DuplicateKeys::Refuse);
  if (!value) {
    fmt::print(stderr, "{}: {}\n", path, value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace tavrin::tools
