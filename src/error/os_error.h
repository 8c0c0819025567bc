#pragma once

#include <string>

namespace tavrin::error {

// The system's text for an errno value, as shown in error messages: "No such file or directory
// (os error 2)".
std::string os_error_text(int err);

}  // namespace tavrin::error
