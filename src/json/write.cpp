#include "json/write.h"

#include <charconv>
#include <cmath>

#include "json/shortest_float.h"

namespace tavrin::json {

Value write_f32(float value) {
  if (!std::isfinite(value)) return Value(static_cast<double>(value));
  const std::string digits = json::shortest(value);
  double d = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // The short digits go through a double; keep the exact value in the rare case where that
  // second rounding would land on another f32.
  if (res.ec != std::errc{} || static_cast<float>(d) != value) d = static_cast<double>(value);
  return Value(d);
}

}  // namespace tavrin::json
