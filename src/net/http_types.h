#pragma once

// An HTTP request as the clients' callers build it and the reply they get back.
//
//   auto req = net::HttpRequest::post(url).json_body(R"({"refreshToken":"…"})");
//   req.sensitive_header("Authorization", "Bearer " + token);
//
// Header values are checked when the request is sent: a value holding CR, LF or NUL is refused
// (it could end the header and inject another), so values that come from the service are safe to
// pass on. Sensitive headers are left out of debug_text(); nothing in the clients logs headers or
// bodies at all.

#include "json/fwd.h"
#include "net/http_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::net {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete, Head };
std::string_view method_text(HttpMethod m) noexcept;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;
};

// A header value may hold neither CR, LF nor NUL; a name must be an RFC 9110 token.
bool valid_header_value(std::string_view value) noexcept;
bool valid_header_name(std::string_view name) noexcept;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;

  static HttpRequest get(std::string url) { return {HttpMethod::Get, std::move(url), {}, {}}; }
  static HttpRequest post(std::string url) { return {HttpMethod::Post, std::move(url), {}, {}}; }

  HttpRequest& header(std::string name, std::string value);
  HttpRequest& sensitive_header(std::string name, std::string value);
  // The body with "Content-Type: application/json".
  HttpRequest& json_body(std::string text);

  // "POST https://host/path" and the header names, sensitive values as "Sensitive"; the query is
  // left out.
  std::string debug_text() const;
};

class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(std::uint16_t status, std::vector<HttpHeader> headers, std::string body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  std::uint16_t status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::string& body() const noexcept { return body_; }
  std::string take_body() && { return std::move(body_); }

  // The body as a JSON value; Decode ("error decoding response body") when it is not JSON (or
  // repeats a key, with DuplicateKeys::Refuse). The parser's own text never leaves: it can quote
  // the body.
  std::expected<json::Value, HttpError> json(json::DuplicateKeys duplicates = json::DuplicateKeys::Refuse) const;

 private:
  std::uint16_t status_ = 0;
  std::vector<HttpHeader> headers_;
  std::string body_;
};

// RFC 9110's reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace tavrin::net
