/*
 * Applies an already parsed string spec, such as a width, to the text a catalogue error displays.
 */
#include "error/catalogue.h"

#include <fmt/format.h>

namespace tavrin::error::detail {

fmt::format_context::iterator format_text(const fmt::formatter<std::string_view>& spec, std::string_view text,
                                          fmt::format_context& ctx) {
  return spec.format(text, ctx);
}

}  // namespace tavrin::error::detail
