#pragma once

#include <cstddef>
#include <string>

namespace tavrin::auth {

// A CUID2 of `length` characters: a random lower-case letter, then the base-36 digits of a
// SHA3-512 hash over the time, fresh random bytes and a counter. Randomness from the OS.
std::string cuid2(std::size_t length = 24);

// "corvane-tavrin-" and a 24-character CUID2.
std::string make_device_id();
inline constexpr std::string_view DEVICE_ID_PREFIX = "corvane-tavrin-";

}  // namespace tavrin::auth
