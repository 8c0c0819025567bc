/*
 * Copies text attributes into and out of a message as plain bytes, with the same size limit per
 * type in both directions. The limit is checked first, so a refused text changes neither the
 * message nor the text held.
 */
#include "stun/text_attribute.h"

namespace tavrin::stun {

namespace {
constexpr std::size_t MAX_USERNAME = 512;
constexpr std::size_t MAX_TEXT = 763;
std::size_t max_for(AttrType t) { return t == ATTR_USERNAME ? MAX_USERNAME : MAX_TEXT; }
}  // namespace

std::expected<void, Error> TextAttribute::add_to(Message& m) const {
  if (text.size() > max_for(type_)) return std::unexpected(Error::Kind::AttributeSizeOverflow);
  return m.add(type_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, Error> TextAttribute::get_from(const Message& m) {
  auto v = m.get(type_);
  if (!v) return std::unexpected(Error::Kind::AttributeNotFound);
  if (v->size() > max_for(type_)) return std::unexpected(Error::Kind::AttributeSizeOverflow);
  // The explicit length keeps embedded zero bytes.
  text.assign(reinterpret_cast<const char*>(v->data()), v->size());
  return {};
}

}  // namespace tavrin::stun
