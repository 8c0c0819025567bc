#pragma once

#include <string>

namespace tavrin::json {

// The shortest decimal text that reads back as the same value. Whole numbers keep one zero
// decimal (2 -> "2.0"); magnitudes from 1e16 up and below 1e-4 use exponent form ("1e39",
// "1.5e-7"). Non-finite values are "inf", "-inf" and "NaN".
std::string shortest(double value);
// Same rules on the 32-bit value's own shortest digits: 0.1f -> "0.1", not "0.10000000149011612".
std::string shortest(float value);

}  // namespace tavrin::json
