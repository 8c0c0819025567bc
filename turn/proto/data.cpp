/*
 * Copies the attribute's value out of a message into a buffer the record owns.
 */
#include "turn/proto/data.h"

namespace tavrin::turn::proto::data {

std::expected<void, stun::Error> Data::get_from(const stun::Message& m) {
  auto v = m.get(stun::ATTR_DATA);
  if (!v) return std::unexpected(stun::Error::Kind::AttributeNotFound);
  // Replaces earlier contents, so a record can be reused.
  bytes.assign(v->begin(), v->end());
  return {};
}

}  // namespace tavrin::turn::proto::data
