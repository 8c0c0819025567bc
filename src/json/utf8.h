#pragma once

#include <string_view>

namespace tavrin::json {

// RFC 3629 well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tavrin::json
