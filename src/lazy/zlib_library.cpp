// zlib, loaded on its first call (a STUN fingerprint, a WebRTC codec's compressed frame) instead of
// with the program. The program links its header only: each entry point called is defined here
// and forwards to the library's own, all of them resolved together on the first call.

#include "lib/lazy_library.h"

#include <zlib.h>

namespace {
namespace lazy_zlib {

#define TAVRIN_ZLIB_ENTRIES(X) \
  X(crc32)                     \
  X(deflate)                   \
  X(deflateBound)              \
  X(deflateEnd)                \
  X(deflateInit2_)             \
  X(inflate)                   \
  X(inflateEnd)                \
  X(inflateInit2_)             \
  X(zError)

constexpr const char* ZLIB_LIBRARY = "libz.so.1";

TAVRIN_LAZY_LIBRARY(TAVRIN_ZLIB_ENTRIES, ZLIB_LIBRARY)

}  // namespace lazy_zlib
}  // namespace

extern "C" {

uLong crc32(uLong a, const Bytef* b, uInt c) { return lazy_zlib::entries().crc32(a, b, c); }
int deflate(z_streamp a, int b) { return lazy_zlib::entries().deflate(a, b); }
uLong deflateBound(z_streamp a, uLong b) { return lazy_zlib::entries().deflateBound(a, b); }
int deflateEnd(z_streamp a) { return lazy_zlib::entries().deflateEnd(a); }
int deflateInit2_(z_streamp a, int b, int c, int d, int e, int f, const char* g, int h) {
  return lazy_zlib::entries().deflateInit2_(a, b, c, d, e, f, g, h);
}
int inflate(z_streamp a, int b) { return lazy_zlib::entries().inflate(a, b); }
int inflateEnd(z_streamp a) { return lazy_zlib::entries().inflateEnd(a); }
int inflateInit2_(z_streamp a, int b, const char* c, int d) { return lazy_zlib::entries().inflateInit2_(a, b, c, d); }
const char* zError(int a) { return lazy_zlib::entries().zError(a); }

}  // extern "C"
