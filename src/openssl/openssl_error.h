#pragma once

// The one place OpenSSL's error conventions are read: its thread-local error queue and
// SSL_get_error's classification of a failed SSL call.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace tavrin::rtc::openssl {

// "{what}: {first queued reason}"; drains the queue.
std::string error_text(std::string_view what);

enum class IoOutcome { Done, WantIo, PeerClosed, Failed };
struct IoResult {
  IoOutcome outcome;
  std::string error;  // with Failed: "{what}: {reason}"
};

// Classifies the return `ret` of SSL_do_handshake/SSL_read/SSL_write on `ssl`.
IoResult classify(SSL* ssl, int ret, std::string_view what);

}  // namespace tavrin::rtc::openssl
