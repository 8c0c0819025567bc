/*
 * Talks to RealtimeKit over a private D-Bus connection with blocking calls. connect() opens and
 * registers the connection and hands it to a RealtimeKit object, which closes it when destroyed.
 * Both property getters go through integer_property(), while make_thread_realtime() sends its own
 * message on the same connection. Failures come back as RtkitError values built by from_dbus(),
 * which separates a service that could not be reached from one that refused.
 */
#include "audio/pipeline/output/realtime_kit.h"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::audio::pipeline::output {

namespace {

constexpr const char* SERVICE = "org.freedesktop.RealtimeKit1";
constexpr const char* OBJECT = "/org/freedesktop/RealtimeKit1";
constexpr const char* INTERFACE = "org.freedesktop.RealtimeKit1";

// libdbus is used from whichever thread promotes itself.
void init_threads() {
  static std::once_flag once;
  // call_once makes later callers wait until the first has finished, so no thread goes on to open
  // a connection before libdbus has its locks.
  std::call_once(once, [] { dbus_threads_init_default(); });
}

// Owns the strings libdbus may store in the error. Copying is deleted because two guards would
// free the same strings; freeing an error that was never set is allowed.
struct ErrorGuard {
  DBusError error;
  ErrorGuard() { dbus_error_init(&error); }
  ~ErrorGuard() { dbus_error_free(&error); }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
};

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The errors that mean nobody answered for RealtimeKit, rather than that it refused.
bool means_unavailable(const char* name) {
  static constexpr const char* names[] = {
      DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_NO_REPLY, DBUS_ERROR_TIMEOUT,
      DBUS_ERROR_TIMED_OUT,       DBUS_ERROR_DISCONNECTED,      DBUS_ERROR_NO_SERVER, DBUS_ERROR_NO_NETWORK,
      DBUS_ERROR_FILE_NOT_FOUND,  DBUS_ERROR_SPAWN_EXEC_FAILED, DBUS_ERROR_SPAWN_CHILD_EXITED,
      DBUS_ERROR_SPAWN_FAILED,    DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND,
  };
  // The name is null while an error is unset, and strcmp must not see that.
  if (!name) return false;
  for (const char* n : names)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

// A name outside the list, such as an access-denied reply, gives unavailable = false: the service
// answered no. connect() forces true, since without a bus nothing could be asked whatever the
// error's name.
RtkitError from_dbus(const DBusError& e, bool force_unavailable = false) {
  return {force_unavailable || means_unavailable(e.name),
          fmt::format("RealtimeKit: {} ({})", e.message ? e.message : "no message", e.name ? e.name : "unknown")};
}

}  // namespace

std::expected<RealtimeKit, RtkitError> RealtimeKit::connect(const std::string& bus_address,
                                                            std::chrono::milliseconds timeout) {
  init_threads();
  ErrorGuard err;
  DBusConnection* c = bus_address.empty() ? dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.error)
                                          : dbus_connection_open_private(bus_address.c_str(), &err.error);
  if (!c) return std::unexpected(from_dbus(err.error, true));
  // A vanishing bus must not end the process.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  // From here kit owns the connection, so the early return below closes it too.
  RealtimeKit kit(c, static_cast<int>(timeout.count()));
  // dbus_bus_get_private registers with the bus by itself; a connection opened by address has to
  // do so before it can send method calls.
  if (!bus_address.empty() && !dbus_bus_register(c, &err.error)) return std::unexpected(from_dbus(err.error, true));
  return kit;
}

// Leaves the source with a null connection, so its destructor does nothing and the connection is
// closed once. A moved-from object must not be used for calls.
RealtimeKit::RealtimeKit(RealtimeKit&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), timeout_ms_(other.timeout_ms_) {}

RealtimeKit::~RealtimeKit() {
  if (!connection_) return;
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

// Calls the standard Properties.Get with the interface and property name, then unwraps the variant
// in the reply. INT32 and INT64 are both widened to 64 bits, so one routine serves both getters;
// other types are an error with unavailable = false, because something did answer.
std::expected<std::int64_t, RtkitError> RealtimeKit::integer_property(const char* name) {
  Message call(dbus_message_new_method_call(SERVICE, OBJECT, DBUS_INTERFACE_PROPERTIES, "Get"));
  if (!call) return std::unexpected(RtkitError{false, "RealtimeKit: out of memory"});
  const char* iface = INTERFACE;
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  ErrorGuard err;
  Message reply(dbus_connection_send_with_reply_and_block(connection_, call.get(), timeout_ms_, &err.error));
  // An error reply also arrives here as a null reply with err filled in, just like a timeout.
  if (!reply) return std::unexpected(from_dbus(err.error));
  DBusMessageIter top, variant;
  if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
    return std::unexpected(RtkitError{false, fmt::format("RealtimeKit: {} is not a variant", name)});
  dbus_message_iter_recurse(&top, &variant);
  switch (dbus_message_iter_get_arg_type(&variant)) {
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      return static_cast<std::int64_t>(v);
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      return static_cast<std::int64_t>(v);
    }
    default:
      return std::unexpected(RtkitError{false, fmt::format("RealtimeKit: {} is not an integer", name)});
  }
}

std::expected<std::int64_t, RtkitError> RealtimeKit::rttime_usec_max() { return integer_property("RTTimeUSecMax"); }

std::expected<std::int32_t, RtkitError> RealtimeKit::max_realtime_priority() {
  auto v = integer_property("MaxRealtimePriority");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

std::expected<void, RtkitError> RealtimeKit::make_thread_realtime(std::uint64_t tid, std::uint32_t priority) {
  Message call(dbus_message_new_method_call(SERVICE, OBJECT, INTERFACE, "MakeThreadRealtime"));
  if (!call) return std::unexpected(RtkitError{false, "RealtimeKit: out of memory"});
  // The variadic append reads its values through pointers, so each variable must have exactly the
  // width its type code names.
  dbus_uint64_t t = tid;
  dbus_uint32_t p = priority;
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &t, DBUS_TYPE_UINT32, &p, DBUS_TYPE_INVALID);
  ErrorGuard err;
  Message reply(dbus_connection_send_with_reply_and_block(connection_, call.get(), timeout_ms_, &err.error));
  if (!reply) return std::unexpected(from_dbus(err.error));
  // Any reply that is not an error means the request was granted; its contents are not read.
  return {};
}

}  // namespace tavrin::audio::pipeline::output
