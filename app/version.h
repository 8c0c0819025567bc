#pragma once

#include <string_view>

namespace tavrin::app {

// The application's version, everywhere it is reported (semantic version).
inline constexpr std::string_view VERSION = "0.5.16";

}  // namespace tavrin::app
