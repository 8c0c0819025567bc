/*
 * Prepares OpenSSL for client connections and words its failures. make_client_tls() builds a
 * context that can be shared and that demands a verified chain; prepare_client_ssl() then ties one
 * session to the expected host, and must run before that session's handshake. tls_failure_text()
 * is for afterwards, while the session still exists, since it reads the verification result from
 * it.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace tavrin::net::detail {

namespace ssl = boost::asio::ssl;

std::expected<std::shared_ptr<ssl::context>, std::string> make_client_tls(
    const std::vector<std::string>& extra_root_pems, bool system_roots) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The tls_client method negotiates a version, so the floor of TLS 1.2 has to be set
    // separately.
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return std::unexpected(std::string("TLS set-up failed"));
    boost::system::error_code ec;
    if (system_roots) {
      ctx->set_default_verify_paths(ec);
      if (ec) return std::unexpected(std::string("system root certificates could not be loaded"));
    }
    for (const auto& pem : extra_root_pems) {
      ctx->add_certificate_authority(boost::asio::buffer(pem), ec);
      if (ec) return std::unexpected(std::string("an extra root certificate could not be read"));
    }
    // Needed for the root certificates and the host check to count: without it a client handshake
    // goes on even when verification fails.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception&) {
    return std::unexpected(std::string("TLS set-up failed"));
  }
}

bool prepare_client_ssl(SSL* ssl, const std::string& host, bool host_is_ip) {
  if (host_is_ip) {
    // An address is matched against the certificate's IP entries, not its DNS names. The
    // parameters belong to the session and are not freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1)
    return false;
  // A whole-label wildcard such as "*" still matches; one that covers part of a label, such as
  // "w*", does not.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when the handshake failed for another reason, such as a protocol
  // mismatch; then the error code's own message is used.
  if (verify != X509_V_OK) {
    return fmt::format("TLS handshake failed: certificate verify failed ({})", X509_verify_cert_error_string(verify));
  }
  return fmt::format("TLS handshake failed: {}", reason);
}

}  // namespace tavrin::net::detail
