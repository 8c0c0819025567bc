/*
 * Validates UTF-8 by letting the lead byte fix how many continuation bytes follow; the
 * whole-string check hops from one sequence to the next until the end or the first failure.
 */
#include "json/utf8.h"

namespace tavrin::json {

// `at` must be below s.size(), as the lead byte is read before any length check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at) noexcept {
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 1;
  else if (c == 0xE0)
    n = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    n = 2;
  else if (c == 0xED)
    n = 2, hi = 0x9F;
  else if (c == 0xF0)
    n = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    n = 3;
  else if (c == 0xF4)
    n = 3, hi = 0x8F;
  else
    return 0;
  // n counts continuation bytes: "\xE2\x82" has size 2 and n 2, so it is refused before the loop
  // reads past the end.
  if (s.size() - at <= n) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return n + 1;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tavrin::json
