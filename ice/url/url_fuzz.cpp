// Server URLs come from the remote side's configuration: any text must parse or be refused with
// a text, never crash, and what parses must print as a URL that parses back to the same server.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrin::ice::url::Url;
  const auto url = Url::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) {
    if (url.error().display().empty()) std::abort();
    return 0;
  }
  const auto again = Url::parse_url(url->to_string());
  if (!again || again->scheme != url->scheme || again->host != url->host || again->port != url->port ||
      again->proto != url->proto) {
    std::abort();
  }
  return 0;
}
