/*
 * Turns OpenSSL's return codes into outcomes and text. classify asks SSL_get_error first and only
 * then empties the thread's error queue, either directly or through error_text.
 */
#include "openssl/openssl_error.h"

#include "lib/panic_hook.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace tavrin::openssl {

std::string error_text(std::string_view what) {
  const unsigned long first = ERR_get_error();
  if (first == 0) {
    return std::string(what);
  }
  std::array<char, 256> reason{};
  ERR_error_string_n(first, reason.data(), reason.size());
  // Only the oldest entry is reported; the rest go, lest a later failure quote them.
  ERR_clear_error();
  return fmt::format("{}: {}", what, reason.data());
}

IoResult classify(SSL* ssl, int ret, std::string_view what) {
  if (ret > 0) return {IoOutcome::Done, {}};
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // SSL_get_error also looks at this thread's queue, so an entry left here could make a later
      // call look failed.
      ERR_clear_error();
      return {IoOutcome::WantIo, {}};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {IoOutcome::PeerClosed, {}};
    default:
      return {IoOutcome::Failed, error_text(what)};
  }
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  lib::report_panic(error_text("random generator failed"));
  std::abort();
}

}  // namespace tavrin::openssl
