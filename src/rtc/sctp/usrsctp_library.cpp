// usrsctp, loaded when the first SCTP association is set up (a WebRTC data channel) instead of with
// the program. The program links its header only: each entry point called is defined here and
// forwards to the library's own, all of them resolved together on the first call.

#include "lib/lazy_library.h"

#include <usrsctp.h>

namespace {
namespace lazy_sctp {

// The forwarders below reach the library through members of entries() that carry these same names,
// so the list and the definitions have to stay in step: a new forwarder needs its name added here
// as well.
#define TAVRIN_SCTP_ENTRIES(X)          \
  X(usrsctp_bind)                       \
  X(usrsctp_close)                      \
  X(usrsctp_connect)                    \
  X(usrsctp_conninput)                  \
  X(usrsctp_deregister_address)         \
  X(usrsctp_handle_timers)              \
  X(usrsctp_init_nothreads)             \
  X(usrsctp_register_address)           \
  X(usrsctp_sendv)                      \
  X(usrsctp_set_non_blocking)           \
  X(usrsctp_setsockopt)                 \
  X(usrsctp_shutdown)                   \
  X(usrsctp_socket)                     \
  X(usrsctp_sysctl_set_sctp_ecn_enable) \
  X(usrsctp_sysctl_set_sctp_reconfig_enable)

// The name carries the library's major version, so the file opened must have the interface that
// the included header describes; the two are changed together.
constexpr const char* USRSCTP_LIBRARY = "libusrsctp.so.2";

// The unnamed namespace keeps the loader's names private to this source, while the definitions
// after it have external linkage and answer the program's calls.
TAVRIN_LAZY_LIBRARY(TAVRIN_SCTP_ENTRIES, USRSCTP_LIBRARY)

}  // namespace lazy_sctp
}  // namespace

extern "C" {

// The header has already declared these C functions, so a parameter list that differs from it does
// not compile. The call goes through entries() because the bare name would call this very function
// again.
int usrsctp_bind(struct socket* a, struct sockaddr* b, socklen_t c) {
  return lazy_sctp::entries().usrsctp_bind(a, b, c);
}
void usrsctp_close(struct socket* a) { lazy_sctp::entries().usrsctp_close(a); }
int usrsctp_connect(struct socket* a, struct sockaddr* b, socklen_t c) {
  return lazy_sctp::entries().usrsctp_connect(a, b, c);
}
void usrsctp_conninput(void* a, const void* b, size_t c, uint8_t d) {
  lazy_sctp::entries().usrsctp_conninput(a, b, c, d);
}
void usrsctp_deregister_address(void* a) { lazy_sctp::entries().usrsctp_deregister_address(a); }
// Without the library's own threads its timers stand still until this is called with the elapsed
// milliseconds.
void usrsctp_handle_timers(uint32_t a) { lazy_sctp::entries().usrsctp_handle_timers(a); }
// b is the hook through which the library hands out packets to send, and c prints its debug text.
// The variadic c is passed on as a pointer and not called here.
void usrsctp_init_nothreads(uint16_t a, int (*b)(void*, void*, size_t, uint8_t, uint8_t), void (*c)(const char*, ...)) {
  lazy_sctp::entries().usrsctp_init_nothreads(a, b, c);
}
void usrsctp_register_address(void* a) { lazy_sctp::entries().usrsctp_register_address(a); }
ssize_t usrsctp_sendv(struct socket* a, const void* b, size_t c, struct sockaddr* d, int e, void* f, socklen_t g,
                      unsigned int h, int i) {
  return lazy_sctp::entries().usrsctp_sendv(a, b, c, d, e, f, g, h, i);
}
int usrsctp_set_non_blocking(struct socket* a, int b) { return lazy_sctp::entries().usrsctp_set_non_blocking(a, b); }
int usrsctp_setsockopt(struct socket* a, int b, int c, const void* d, socklen_t e) {
  return lazy_sctp::entries().usrsctp_setsockopt(a, b, c, d, e);
}
int usrsctp_shutdown(struct socket* a, int b) { return lazy_sctp::entries().usrsctp_shutdown(a, b); }
// The receive callback d takes a union and a struct by value, so their layout in the header must
// match the loaded library. g is handed back to the callbacks as their last argument.
struct socket* usrsctp_socket(int a, int b, int c,
                              int (*d)(struct socket*, union sctp_sockstore, void*, size_t, struct sctp_rcvinfo, int,
                                       void*),
                              int (*e)(struct socket*, uint32_t, void*), uint32_t f, void* g) {
  return lazy_sctp::entries().usrsctp_socket(a, b, c, d, e, f, g);
}
// This setting and the next belong to the whole library, not to one socket.
int usrsctp_sysctl_set_sctp_ecn_enable(uint32_t a) {
  return lazy_sctp::entries().usrsctp_sysctl_set_sctp_ecn_enable(a);
}
int usrsctp_sysctl_set_sctp_reconfig_enable(uint32_t a) {
  return lazy_sctp::entries().usrsctp_sysctl_set_sctp_reconfig_enable(a);
}

}  // extern "C"
