/*
 * Turns a float or double into shortest round-trip text in two stages: std::to_chars picks the
 * digits in scientific form, then lay_out places the point or keeps an exponent. Both overloads go
 * through one template, so a float's digits are chosen at its own width and not after widening.
 */
#include "json/shortest_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavrin::json {

namespace {

// Lays out the digits of to_chars' shortest scientific form ("d.ddde±x").
std::string lay_out(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // to_chars pads the exponent to two digits, so it is parsed and written again: "1.5e-07" gives
  // -7 and ends as "1.5e-7".
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (digits == "0") return out + "0.0";
  if (exp >= 16 || exp < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // 123456.789 arrives as 1.23456789e+05, so six digits go before the point; 1e15 has one digit
  // and gets fifteen zeros.
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

template <typename F>
std::string format_shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc{}) return "NaN";
  return lay_out(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

}  // namespace

std::string shortest(double value) { return format_shortest(value); }
std::string shortest(float value) { return format_shortest(value); }

}  // namespace tavrin::json
