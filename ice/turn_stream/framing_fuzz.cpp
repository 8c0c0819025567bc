// A TURN server's TCP or TLS stream is cut into STUN messages and ChannelData frames by the length
// in each 4-byte header. Any byte stream must split without reading past what arrived, each
// length must be one the reader can allocate and pad to, and each frame it hands on must be what
// the frame's own decoder reads as one whole message.

#include "ice/turn_stream/framing.h"
#include "stun/message.h"
#include "turn/proto/chandata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  std::size_t at = 0;
  while (size - at >= 4) {
    const auto rest = stream.subspan(at);
    const auto len = ice::turn_stream::frame_length(rest.first(4));
    // A header that starts no frame ends the connection.
    if (!len) return 0;
    const bool channel_data = rest[0] >= 0x40 && rest[0] <= 0x4F;
    if (len->exact < 4 || len->padded < len->exact || len->padded - len->exact > 3 || len->padded % 4 != 0) {
      std::abort();
    }
    if (!channel_data && (len->exact < 20 || len->exact != len->padded)) std::abort();
    // The rest of this frame has not arrived: the reader waits for it.
    if (rest.size() < len->padded) return 0;
    const auto frame = rest.first(len->exact);
    if (channel_data) {
      turn::proto::chandata::ChannelData cd;
      cd.raw.assign(frame.begin(), frame.end());
      if (!turn::proto::chandata::is_channel_data(frame) || !cd.decode() || cd.data.size() != len->exact - 4) {
        std::abort();
      }
    } else if (auto m = stun::Message::decode(frame)) {
      if (m->raw().size() != len->exact) std::abort();
    }
    at += len->padded;
  }
  return 0;
}
