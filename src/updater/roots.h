#pragma once

// The public web PKI roots (Mozilla's set, as Debian ships it), compiled into the program when it
// is built: the updater trusts these and nothing from the machine's own certificate store.

#include <span>
#include <string_view>

namespace tavrin::updater {

std::span<const std::string_view> builtin_roots() noexcept;

}  // namespace tavrin::updater
