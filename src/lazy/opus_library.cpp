// libopus, loaded on the first Opus encoder or decoder made (an Opus recording, a LAN or WebRTC
// stream that carries Opus) instead of with the program. The program links its headers only: each
// entry point called is defined here and forwards to the library's own, all of them resolved
// together on the first call.

#include "lib/lazy_library.h"

#include <opus.h>
#include <cstdarg>

namespace {
namespace lazy_opus {

#define TAVRIN_OPUS_ENTRIES(X) \
  X(opus_decode_float)         \
  X(opus_decoder_create)       \
  X(opus_decoder_destroy)      \
  X(opus_encode_float)         \
  X(opus_encoder_create)       \
  X(opus_encoder_ctl)          \
  X(opus_encoder_destroy)      \
  X(opus_strerror)

constexpr const char* OPUS_LIBRARY = "libopus.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_OPUS_ENTRIES, OPUS_LIBRARY)

}  // namespace lazy_opus
}  // namespace

extern "C" {

int opus_decode_float(OpusDecoder* a, const unsigned char* b, opus_int32 c, float* d, int e, int f) {
  return lazy_opus::entries().opus_decode_float(a, b, c, d, e, f);
}
OpusDecoder* opus_decoder_create(opus_int32 a, int b, int* c) {
  return lazy_opus::entries().opus_decoder_create(a, b, c);
}
void opus_decoder_destroy(OpusDecoder* a) { lazy_opus::entries().opus_decoder_destroy(a); }
opus_int32 opus_encode_float(OpusEncoder* a, const float* b, int c, unsigned char* d, opus_int32 e) {
  return lazy_opus::entries().opus_encode_float(a, b, c, d, e);
}
OpusEncoder* opus_encoder_create(opus_int32 a, int b, int c, int* d) {
  return lazy_opus::entries().opus_encoder_create(a, b, c, d);
}
void opus_encoder_destroy(OpusEncoder* a) { lazy_opus::entries().opus_encoder_destroy(a); }
const char* opus_strerror(int a) { return lazy_opus::entries().opus_strerror(a); }

// Every request this program makes carries one argument or none, as Opus numbers them: a value
// for an even (SET) request, a pointer for an odd (GET) one, nothing for OPUS_RESET_STATE.
int opus_encoder_ctl(OpusEncoder* st, int request, ...) {
  const auto& opus = lazy_opus::entries();
  if (request == OPUS_RESET_STATE) return opus.opus_encoder_ctl(st, request);
  va_list args;
  va_start(args, request);
  int result = 0;
  if (request % 2 == 0) {
    result = opus.opus_encoder_ctl(st, request, va_arg(args, opus_int32));
  } else {
    result = opus.opus_encoder_ctl(st, request, va_arg(args, void*));
  }
  va_end(args);
  return result;
}
}  // extern "C"
