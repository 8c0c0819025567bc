// The first message on a new stream comes from the remote peer: any bytes must decode or be refused
// with a text, never crash or read past the message, and what decodes must encode back to the bytes
// it was read from.

#include "rtc/datachannel/dcep.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::rtc;
  const std::span<const std::uint8_t> in(data, size);
  const auto message = dcep::decode(in);
  if (!message) {
    if (message.error().empty()) std::abort();
    return 0;
  }
  const auto bytes = dcep::encode(*message);
  // Bytes after the label and protocol are not part of the message.
  if (bytes.size() > in.size() || !std::equal(bytes.begin(), bytes.end(), in.begin())) std::abort();
  const auto again = dcep::decode(bytes);
  if (!again || *again != *message) std::abort();
  return 0;
}
