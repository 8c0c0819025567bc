// libpulse, loaded on the first volume command instead of with the program. With the libraries it
// pulls in (its common part, libsndfile with its codecs, X11 and xcb, asyncns), loading it took a
// share of every start and over a megabyte resident in every process, also in runs that never
// touch a device's volume. The program links its headers only: each entry point called is
// defined here and forwards to the library's own, all of them resolved together on the first call.

#include "lib/lazy_library.h"

#include <pulse/pulseaudio.h>

namespace {

// Each name here must have a forwarding definition below, which reads the member of the same name
// from entries(). A newly used libpulse function needs both.
#define TAVRIN_PULSE_ENTRIES(X)           \
  X(pa_context_connect)                   \
  X(pa_context_disconnect)                \
  X(pa_context_get_server_info)           \
  X(pa_context_get_sink_info_by_name)     \
  X(pa_context_get_source_info_by_name)   \
  X(pa_context_get_state)                 \
  X(pa_context_new)                       \
  X(pa_context_set_sink_mute_by_name)     \
  X(pa_context_set_sink_volume_by_name)   \
  X(pa_context_set_source_mute_by_name)   \
  X(pa_context_set_source_volume_by_name) \
  X(pa_context_set_subscribe_callback)    \
  X(pa_context_subscribe)                 \
  X(pa_context_unref)                     \
  X(pa_cvolume_avg)                       \
  X(pa_cvolume_set)                       \
  X(pa_operation_cancel)                  \
  X(pa_operation_get_state)               \
  X(pa_operation_unref)                   \
  X(pa_sw_volume_from_linear)             \
  X(pa_sw_volume_to_dB)                   \
  X(pa_sw_volume_to_linear)               \
  X(pa_threaded_mainloop_free)            \
  X(pa_threaded_mainloop_get_api)         \
  X(pa_threaded_mainloop_lock)            \
  X(pa_threaded_mainloop_new)             \
  X(pa_threaded_mainloop_start)           \
  X(pa_threaded_mainloop_stop)            \
  X(pa_threaded_mainloop_unlock)

// The run-time name with its ABI number; the plain libpulse.so usually comes only with development
// packages.
constexpr const char* PULSE_LIBRARY = "libpulse.so.0";

// Stands in the unnamed namespace, so what it defines stays private to this source and cannot
// clash with another lazily loaded library.
TAVRIN_LAZY_LIBRARY(TAVRIN_PULSE_ENTRIES, PULSE_LIBRARY)

}  // namespace

extern "C" {

// The definitions carry the library's own names and C linkage, so callers use the ordinary header.
// The call inside goes through a member of entries(), so it does not recurse into this function.
int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  return entries().pa_context_connect(c, server, flags, api);
}
void pa_context_disconnect(pa_context* c) { entries().pa_context_disconnect(c); }
// Like the other requests, this returns an operation whose reference belongs to the caller;
// Connection::wait takes it over and releases it.
pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  return entries().pa_context_get_server_info(c, cb, userdata);
}
// The library calls back once with the sink and once more to mark the end of the list, or with an
// error when the name is unknown.
pa_operation* pa_context_get_sink_info_by_name(pa_context* c, const char* name, pa_sink_info_cb_t cb, void* userdata) {
  return entries().pa_context_get_sink_info_by_name(c, name, cb, userdata);
}
pa_operation* pa_context_get_source_info_by_name(pa_context* c, const char* name, pa_source_info_cb_t cb,
                                                 void* userdata) {
  return entries().pa_context_get_source_info_by_name(c, name, cb, userdata);
}
// Connection::state calls this on every poll, so the forwarding path also runs while a connection
// is being set up.
pa_context_state_t pa_context_get_state(const pa_context* c) { return entries().pa_context_get_state(c); }
pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
  return entries().pa_context_new(mainloop, name);
}
// A nonzero mute silences the sink and leaves its volume alone. The callback's success flag, not
// the finished operation, tells whether the server agreed.
pa_operation* pa_context_set_sink_mute_by_name(pa_context* c, const char* name, int mute, pa_context_success_cb_t cb,
                                               void* userdata) {
  return entries().pa_context_set_sink_mute_by_name(c, name, mute, cb, userdata);
}
pa_operation* pa_context_set_sink_volume_by_name(pa_context* c, const char* name, const pa_cvolume* volume,
                                                 pa_context_success_cb_t cb, void* userdata) {
  return entries().pa_context_set_sink_volume_by_name(c, name, volume, cb, userdata);
}
// Sinks and sources have separate name lookups on the server, so the device kind decides which of
// the paired functions has to be called.
pa_operation* pa_context_set_source_mute_by_name(pa_context* c, const char* name, int mute, pa_context_success_cb_t cb,
                                                 void* userdata) {
  return entries().pa_context_set_source_mute_by_name(c, name, mute, cb, userdata);
}
pa_operation* pa_context_set_source_volume_by_name(pa_context* c, const char* name, const pa_cvolume* volume,
                                                   pa_context_success_cb_t cb, void* userdata) {
  return entries().pa_context_set_source_volume_by_name(c, name, volume, cb, userdata);
}
// The callback runs on the event thread with the main loop's lock already held.
void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb, void* userdata) {
  entries().pa_context_set_subscribe_callback(c, cb, userdata);
}
// The operation and its callback only acknowledge the subscription; the events themselves arrive
// through the callback set above.
pa_operation* pa_context_subscribe(pa_context* c, pa_subscription_mask_t m, pa_context_success_cb_t cb,
                                   void* userdata) {
  return entries().pa_context_subscribe(c, m, cb, userdata);
}
void pa_context_unref(pa_context* c) { entries().pa_context_unref(c); }
// Averages the channels: 32768 and 65536 give 49152.
pa_volume_t pa_cvolume_avg(const pa_cvolume* a) { return entries().pa_cvolume_avg(a); }
// Writes the same volume to each of the given channels and returns its first argument: 2 channels
// at 32768 become {32768, 32768}.
pa_cvolume* pa_cvolume_set(pa_cvolume* a, unsigned channels, pa_volume_t v) {
  return entries().pa_cvolume_set(a, channels, v);
}
// Keeps the callback from running later but does not drop the caller's reference, so an unref
// still has to follow.
void pa_operation_cancel(pa_operation* o) { entries().pa_operation_cancel(o); }
pa_operation_state_t pa_operation_get_state(const pa_operation* o) { return entries().pa_operation_get_state(o); }
void pa_operation_unref(pa_operation* o) { entries().pa_operation_unref(o); }
// The library's scale is cubic: a linear factor of 0.125 becomes 32768, half of the normal 65536.
pa_volume_t pa_sw_volume_from_linear(double v) { return entries().pa_sw_volume_from_linear(v); }
// Normal volume is 0 dB and anything louder is positive.
double pa_sw_volume_to_dB(pa_volume_t v) { return entries().pa_sw_volume_to_dB(v); }
// The inverse of the cube root above: 32768 gives 0.125 and 65536 gives 1.
double pa_sw_volume_to_linear(pa_volume_t v) { return entries().pa_sw_volume_to_linear(v); }
void pa_threaded_mainloop_free(pa_threaded_mainloop* m) { entries().pa_threaded_mainloop_free(m); }
// The returned table belongs to the main loop and must not be used after the loop is freed.
pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) {
  return entries().pa_threaded_mainloop_get_api(m);
}
// Must not be called from a library callback, which already runs on the event thread with this
// lock held.
void pa_threaded_mainloop_lock(pa_threaded_mainloop* m) { entries().pa_threaded_mainloop_lock(m); }
pa_threaded_mainloop* pa_threaded_mainloop_new(void) { return entries().pa_threaded_mainloop_new(); }
int pa_threaded_mainloop_start(pa_threaded_mainloop* m) { return entries().pa_threaded_mainloop_start(m); }
// Joins the event thread, so the caller must not hold the lock: the thread could need it to
// finish. The connection's destructor therefore ends its lock scope first.
void pa_threaded_mainloop_stop(pa_threaded_mainloop* m) { entries().pa_threaded_mainloop_stop(m); }
void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m) { entries().pa_threaded_mainloop_unlock(m); }

}  // extern "C"
