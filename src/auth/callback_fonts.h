#pragma once

// The WOFF2 files of the Poppins family (SIL Open Font License) that the callback page inlines,
// embedded at build time from the interface's font package. Empty when the build found none.

#include <cstddef>
#include <span>

namespace tavrin::auth {

// weight: 400, 500, 600 or 700.
std::span<const unsigned char> poppins_woff2(int weight) noexcept;

}  // namespace tavrin::auth
