#pragma once

// TLS set-up shared by the HTTP and WebSocket clients (internal to this module: it pulls in
// Asio's TLS headers). Certificate checks are always on: the system roots (unless the caller
// brings its own set) plus any extra roots given in PEM, the peer's certificate verified, its name or address checked
// against the host (Asio and Beast leave both to the caller), and SNI sent for host names (RFC 6066 §3 forbids literal
// addresses there).

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::net::detail {

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls(
    const std::vector<std::string>& extra_root_pems, bool system_roots = true);

// Sets SNI and the expected peer name on a fresh stream's SSL object. False when OpenSSL refuses.
bool prepare_client_ssl(SSL* ssl, const std::string& host, bool host_is_ip);

// A category for a failed TLS handshake: OpenSSL's reason, with the certificate check's own
// result when that is what failed ("certificate verify failed (hostname mismatch)").
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace tavrin::net::detail
