// Feeds arbitrary bytes to the decoders that read network input: the STUN message decoder with
// every getter and both checks, and the ChannelData decoder. Nothing may crash or read out of
// bounds; a decoded message must also survive being decoded again from its own bytes.

#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "stun/text_attribute.h"
#include "stun/xor_address.h"
#include "turn/proto/chandata.h"
#include "turn/proto/data.h"
#include "turn/proto/lifetime.h"
#include "turn/proto/peeraddr.h"
#include "turn/proto/relayaddr.h"

#include <cstdlib>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> in(bytes, size);

  (void)stun::is_message(in);
  if (auto m = stun::Message::decode(in)) {
    stun::Username user;
    stun::Realm realm;
    stun::Nonce nonce;
    stun::Software software;
    stun::ErrorCodeAttribute code;
    stun::XorMappedAddress mapped;
    turn::proto::peeraddr::PeerAddress peer;
    turn::proto::relayaddr::RelayedAddress relayed;
    turn::proto::data::Data data;
    turn::proto::lifetime::Lifetime lifetime;
    stun::Getter* getters[] = {&user, &realm, &nonce, &software, &code, &mapped, &peer, &relayed, &data, &lifetime};
    for (auto* g : getters) (void)g->get_from(*m);
    (void)stun::MessageIntegrity::short_term("pwd").check(*m);
    (void)stun::Fingerprint::check(*m);
    (void)m->to_string();
    auto again = stun::Message::decode(m->raw());
    if (!again || again->attributes().size() != m->attributes().size()) std::abort();
  }

  (void)turn::proto::chandata::is_channel_data(in);
  turn::proto::chandata::ChannelData cd;
  cd.raw.assign(in.begin(), in.end());
  if (cd.decode()) {
    cd.encode();
    turn::proto::chandata::ChannelData back;
    back.raw = cd.raw;
    if (!back.decode() || back.data != cd.data) std::abort();
  }
  return 0;
}
