/*
 * Builds errors that carry an address and turns an error into one line of text, directly or
 * through fmt. The address loses its query when the error is built, so display() can print the
 * stored text as it stands. The fmt formatter goes through display(), so both ways give the same
 * words.
 */
#include "net/http_error.h"

#include <fmt/format.h>

#include "net/url.h"

namespace tavrin::net {

HttpError HttpError::with_url(Kind kind, std::string_view url, std::string reason) {
  return {kind, url_without_query(url), std::move(reason)};
}

std::string HttpError::display() const {
  switch (kind_) {
    case Kind::Builder:
      return reason_.empty() ? std::string("builder error") : fmt::format("builder error: {}", reason_);
    case Kind::Connect:
    case Kind::Tls:
    case Kind::Request:
      return fmt::format("error sending request for url ({}): {}", url_, reason_);
    case Kind::Timeout:
      return url_.empty() ? std::string("operation timed out")
                          : fmt::format("error sending request for url ({}): operation timed out", url_);
    case Kind::Body:
      return reason_.empty() ? std::string("error reading a response body from connection")
                             : fmt::format("error reading a response body from connection: {}", reason_);
    case Kind::Decode:
      return "error decoding response body";
    case Kind::Aborted:
      return "request aborted";
  }
  return "request failed";
}

}  // namespace tavrin::net

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::net::HttpError>::format(const tavrin::net::HttpError& e,
                                                                             format_context& ctx) const {
  // The temporary string from display() lives until this full expression ends, so the view taken
  // of it stays valid; width and fill apply to the whole text.
  return fmt::formatter<std::string_view>::format(e.display(), ctx);
}
