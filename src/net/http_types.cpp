/*
 * Holds the plain data side of HTTP: filling in a request, describing it for a log, checking
 * header names and values, and reading a reply. The request builders append to the header list and
 * return the request itself, so calls can be chained. They check nothing: valid_header_name() and
 * valid_header_value() are separate steps to run before the headers are written out. On the reply
 * side, header lookup hands out views into the response, while json() parses the stored body
 * afresh at each call.
 */
#include "net/http_types.h"

#include "json/parse.h"
#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::net {

std::string_view method_text(HttpMethod m) noexcept {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
  }
  // Reached only by a value cast from outside the enumeration.
  return "GET";
}

bool valid_header_value(std::string_view value) noexcept {
  // The length 3 is given because the set ends in NUL: built from the bare literal, the view would
  // stop before it and let NUL through.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // Plain ASCII ranges keep the answer independent of the locale, and bytes past ASCII fail as
  // they match no range.
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  // Headers are appended, not replaced: setting a name twice keeps both entries, in call order.
  headers.push_back({std::move(name), std::move(value), false});
  return *this;
}

HttpRequest& HttpRequest::sensitive_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value), true});
  return *this;
}

HttpRequest& HttpRequest::json_body(std::string text) {
  body = std::move(text);
  // The body is overwritten but the header is appended, so call this once per request and add no
  // Content-Type by hand.
  return header("Content-Type", "application/json");
}

std::string HttpRequest::debug_text() const {
  std::string out = fmt::format("{} {}", method_text(method), url_without_query(url));
  for (const auto& h : headers) {
    // Both branches are made string_view so that they share a type and the value is not copied.
    out += fmt::format("\n{}: {}", h.name, h.sensitive ? std::string_view("Sensitive") : std::string_view(h.value));
  }
  return out;
}

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. Only A
  // to Z are folded.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}
}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers_) {
    // The view points into this response, so it must not be used after the response is gone or
    // assigned to.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<json::Value, HttpError> HttpResponse::json(json::DuplicateKeys duplicates) const {
  auto parsed = json::parse(body_, duplicates);
  if (!parsed) return std::unexpected(HttpError::decode());
  // Moves the value out of the local result instead of copying the tree; body_ itself stays
  // untouched.
  return std::move(*parsed);
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";  // RFC 7231's name, the one the service's texts use
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";  // RFC 6585
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unlisted codes, such as 418 or 599, give an empty view, so a caller that prints the phrase
    // must cope with none. The others point at literals and may be kept for good.
    default: return {};
  }
}

}  // namespace tavrin::net
