/*
 * Forwards each call to the matching libpipewire macro and fixes the arguments this code never
 * varies, such as versions, flags and extra user data. Nothing is checked or owned here: results
 * come back as PipeWire gives them, and the callers wrap the returned objects in owning handles.
 * The diagnostic settings are pushed and popped around the wrappers, so including this header
 * leaves the includer's warnings as they were.
 */
#pragma once

// libpipewire's method macros expand to C casts at the call site; these wrappers keep them in
// one place so that the rest of the code builds with the project's warnings.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <ctime>

namespace tavrin::audio::pw::calls {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"

inline int core_add_listener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
  return pw_core_add_listener(core, hook, events, data);
}
// Returns the sequence number that the core's done event will carry, or a negative errno value.
inline int core_sync(pw_core* core, std::uint32_t id, int seq) { return pw_core_sync(core, id, seq); }
inline pw_registry* core_get_registry(pw_core* core) { return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0); }
inline int registry_add_listener(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                                 void* data) {
  return pw_registry_add_listener(registry, hook, events, data);
}
inline int node_add_listener(pw_node* node, spa_hook* hook, const pw_node_events* events, void* data) {
  return pw_node_add_listener(node, hook, events, data);
}
// The `false` tells the loop not to close `fd` with the source: the descriptor stays the caller's
// to close.
inline spa_source* loop_add_io(pw_loop* loop, int fd, std::uint32_t mask, spa_source_io_func_t func, void* data) {
  return pw_loop_add_io(loop, fd, mask, false, func, data);
}
inline spa_source* loop_add_timer(pw_loop* loop, spa_source_timer_func_t func, void* data) {
  return pw_loop_add_timer(loop, func, data);
}
// A null interval makes the timer fire once, and the final `false` makes `value` relative to now.
// The cast only satisfies the macro's signature.
inline int loop_update_timer(pw_loop* loop, spa_source* source, const timespec* value) {
  return pw_loop_update_timer(loop, source, const_cast<timespec*>(value), nullptr, false);
}
inline pw_proxy* core_create_object(pw_core* core, const char* factory, const char* type, std::uint32_t version,
                                    const spa_dict* props) {
  return static_cast<pw_proxy*>(pw_core_create_object(core, factory, type, version, props, 0));
}
// Asks the server to destroy the global object `id`; the local registry proxy stays.
inline int registry_destroy(pw_registry* registry, std::uint32_t id) { return pw_registry_destroy(registry, id); }
inline void loop_destroy_source(pw_loop* loop, spa_source* source) { pw_loop_destroy_source(loop, source); }

#pragma GCC diagnostic pop

}  // namespace tavrin::audio::pw::calls
