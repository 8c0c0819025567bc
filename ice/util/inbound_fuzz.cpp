// A datagram on a candidate's socket can come from anyone: the agent's checks of an inbound STUN
// message (decode, Binding only, USERNAME of this session, MESSAGE-INTEGRITY under the local
// password) must refuse any bytes without crashing, and must never let through a message whose
// signed part was changed.

#include "ice/util/util.h"
#include "stun/fingerprint.h"
#include "stun/integrity.h"
#include "stun/message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace tavrin;

namespace {

constexpr std::string_view kUsername = "local:remote";
constexpr std::string_view kPassword = "pwd";

bool accepted(std::span<const std::uint8_t> in) {
  if (!stun::is_message(in)) return false;
  auto m = stun::Message::decode(in);
  if (!m) return false;
  (void)m->to_string();
  (void)stun::Fingerprint::check(*m);
  for (const auto& a : m->attributes()) (void)a.type.comprehension_required();
  const auto type = m->type();
  if (type.method != stun::Method::Binding) return false;
  if (type.cls == stun::MessageClass::SuccessResponse) {
    return ice::util::assert_inbound_message_integrity(*m, kPassword).has_value();
  }
  if (type.cls != stun::MessageClass::Request) return false;
  return ice::util::assert_inbound_username(*m, kUsername).has_value() &&
         ice::util::assert_inbound_message_integrity(*m, kPassword).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (!accepted(in)) return 0;
  // Accepted, so it carries MESSAGE-INTEGRITY, which signs every byte before it: the first
  // attribute's first value byte changed must fail the check.
  std::vector<std::uint8_t> changed(in.begin(), in.end());
  changed[24] ^= 0x01;
  auto m = stun::Message::decode(changed);
  if (m && m->type().method == stun::Method::Binding && m->find(stun::ATTR_MESSAGE_INTEGRITY) &&
      stun::MessageIntegrity::short_term(kPassword).check(*m)) {
    std::abort();
  }
  return 0;
}
