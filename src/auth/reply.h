#pragma once

// A web-service reply's JSON body read as one record of the sign-in or service calls.

#include "json/read.h"
#include "net/http_types.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::auth {

// Fails with the HTTP client's text when the body is no JSON, and with `not_a_record` (the
// record reader's own text when empty) when it is JSON but not a T.
template <typename T>
std::expected<T, std::string> read_reply(const net::HttpResponse& reply, std::string_view not_a_record = {}) {
  auto value = reply.json();
  if (!value) return std::unexpected(value.error().display());
  auto record = json::read<T>(*value);
  if (!record) return std::unexpected(not_a_record.empty() ? std::move(record.error()) : std::string(not_a_record));
  return std::move(*record);
}

}  // namespace tavrin::auth
