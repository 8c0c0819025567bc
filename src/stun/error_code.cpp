/*
 * Converts between a numeric error code with its reason text and the ERROR-CODE attribute's bytes:
 * two zero bytes, the class, the number, then the reason.
 */
#include "stun/error_code.h"

#include <vector>

namespace tavrin::stun {

namespace {
constexpr std::size_t MAX_REASON = 763;
}

std::expected<void, Error> ErrorCodeAttribute::add_to(Message& m) const {
  if (reason.size() > MAX_REASON) return std::unexpected(Error::Kind::AttributeSizeOverflow);
  std::vector<std::uint8_t> v(4 + reason.size(), 0);
  // Code 438 is stored as class 4 and number 38; get_from rebuilds it as 4 * 100 + 38.
  v[2] = static_cast<std::uint8_t>((code / 100) & 0x07);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), v.begin() + 4);
  return m.add(ATTR_ERROR_CODE, v);
}

std::expected<void, Error> ErrorCodeAttribute::get_from(const Message& m) {
  auto v = m.get(ATTR_ERROR_CODE);
  if (!v) return std::unexpected(Error::Kind::AttributeNotFound);
  // The checks come before the first assignment, so a failed read leaves code and reason as they
  // were.
  if (v->size() < 4) return std::unexpected(Error::Kind::AttributeSizeInvalid);
  if (v->size() - 4 > MAX_REASON) return std::unexpected(Error::Kind::AttributeSizeOverflow);
  code = static_cast<std::uint16_t>(((*v)[2] & 0x07) * 100 + (*v)[3]);
  reason.assign(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
  // Some servers count the C string's terminator in the attribute's length.
  while (!reason.empty() && reason.back() == '\0') reason.pop_back();
  return {};
}

}  // namespace tavrin::stun
