#pragma once

// The one place OpenSSL's error conventions are read: its thread-local error queue,
// SSL_get_error's classification of a failed SSL call and the random generator's failure.

#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::openssl {

// "{what}: {first queued reason}"; drains the queue.
std::string error_text(std::string_view what);

enum class IoOutcome { Done, WantIo, PeerClosed, Failed };
struct IoResult {
  IoOutcome outcome;
  std::string error;  // with Failed: "{what}: {reason}"
};

// Classifies the return `ret` of SSL_do_handshake/SSL_read/SSL_write on `ssl`.
IoResult classify(SSL* ssl, int ret, std::string_view what);

// Fills `out` from OpenSSL's generator. That fails only when the generator cannot be seeded, and
// then nothing that needs randomness (credentials, transaction ids, names) can be made at all:
// the reason goes to the panic hook and the process aborts.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace tavrin::openssl
