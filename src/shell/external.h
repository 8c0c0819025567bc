#pragma once

// Handing addresses to the desktop's own programs.

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::shell {

// Hands a web (http, https), mail or telephone address to the desktop's opener ("xdg-open",
// found on PATH) as one argument, without a shell. Refuses every other address.
std::expected<void, std::string> open_externally(std::string_view url);

// Runs the desktop's opener on `target` (an address or a file URI) as one argument.
std::expected<void, std::string> run_opener(const std::string& target);

}  // namespace tavrin::shell
