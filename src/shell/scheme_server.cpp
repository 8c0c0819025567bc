/*
 * Answers a page's request for an application URI with the asset's bytes, media type and length,
 * or with a not-found error.
 */
#include "app/assets.h"
#include "shell/application_impl.h"
#include "shell/bridge.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::shell {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<app::ServedAsset> served;
  // A foreign URI, a missing asset set and an unknown path all leave served empty and end in the
  // same error.
  if (is_app_uri(uri) && impl->context.assets) served = app::serve(*impl->context.assets, app_path(uri));
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", std::string(uri).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the body moves to the heap. The
  // GBytes owns it from here and deletes the vector when its last reference goes.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // Read while our reference is still held; after the unref only the stream keeps the bytes alive.
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string type(served->media_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The page's fetch sees only these headers; no content security policy is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace tavrin::shell
