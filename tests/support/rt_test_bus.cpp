/*
 * Plays the RealtimeKit service over libdbus on one thread, which opens the connection, claims the
 * name and then answers calls until told to stop. The constructor waits for settle(), which
 * publishes whether the name was obtained. After that the threads share only last_, under mutex_,
 * and the atomic stop_. The connection is used by the serving thread alone, which also closes it.
 */
#include "tests/support/rt_test_bus.h"

#include <dbus/dbus.h>

#include <chrono>
#include <string_view>

#include <sched.h>
#include <sys/resource.h>

namespace tavrin::audio::pipeline::output::testing {

namespace {

// Serves as the bus name and as the interface name that MakeThreadRealtime calls are matched
// against.
constexpr const char* SERVICE = "org.freedesktop.RealtimeKit1";

}  // namespace

FakeRealtimeKit::FakeRealtimeKit(const std::string& bus_address, FakeRealtimeKitConfig config)
    : config_(config), address_(bus_address) {
  // Started in the body, when the members serve() uses have been constructed. The predicate also
  // covers a settle() that ran before the wait began; after 5 s without one, ready() is still
  // false.
  thread_ = std::jthread([this] { serve(); });
  std::unique_lock lock(mutex_);
  settled_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return settled_; });
}

FakeRealtimeKit::~FakeRealtimeKit() {
  // Must come before the join: serve() looks at stop_, not at the jthread's stop token. Assigning
  // an empty jthread then joins the old one.
  stop_ = true;
  thread_ = {};
}

void FakeRealtimeKit::settle(bool ready) {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    ready_ = ready;
  }
  settled_changed_.notify_all();
}

FakeRealtimeKit::Request FakeRealtimeKit::last_request() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void FakeRealtimeKit::serve() {
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  // A private connection is not shared with other libdbus users in this process, so closing it
  // cannot cut off the client under test.
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &err);
  if (!c) {
    dbus_error_free(&err);
    settle(false);
    return;
  }
  // Losing the bus should end the loop below, not the whole test process.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, &err) ||
      dbus_bus_request_name(c, SERVICE, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&err);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    settle(false);
    return;
  }
  settle(true);

  // Leaves `m` alone; the caller still has to release it.
  auto reply_error = [c](DBusMessage* m, const char* name, const char* text) {
    DBusMessage* r = dbus_message_new_error(m, name, text);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
  };

  // The 20 ms limit bounds how long an idle loop takes to notice stop_; a false return means the
  // connection is gone.
  while (!stop_ && dbus_connection_read_write(c, 20)) {
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        dbus_message_unref(m);
        continue;
      }
      if (dbus_message_is_method_call(m, DBUS_INTERFACE_PROPERTIES, "Get")) {
        const char* iface = nullptr;
        const char* prop = nullptr;
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
        // Arguments of the wrong type leave `prop` null, which ends as an unknown property.
        const std::string_view name = prop ? prop : "";
        DBusMessage* r = dbus_message_new_method_return(m);
        DBusMessageIter it, var;
        dbus_message_iter_init_append(r, &it);
        if (name == "RTTimeUSecMax") {
          dbus_int64_t v = config_.rttime_usec_max;
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &var);
          dbus_message_iter_append_basic(&var, DBUS_TYPE_INT64, &v);
          dbus_message_iter_close_container(&it, &var);
        } else if (name == "MaxRealtimePriority" || name == "MinNiceLevel") {
          dbus_int32_t v = name == "MinNiceLevel" ? -15 : config_.max_realtime_priority;
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &var);
          dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, &v);
          dbus_message_iter_close_container(&it, &var);
        } else {
          // The unsent reply is dropped, and `m` is released here because `continue` skips the
          // release at the end of the loop.
          dbus_message_unref(r);
          reply_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
          dbus_message_unref(m);
          continue;
        }
        dbus_connection_send(c, r, nullptr);
        dbus_message_unref(r);
      } else if (dbus_message_is_method_call(m, SERVICE, "MakeThreadRealtime")) {
        dbus_uint64_t tid = 0;
        dbus_uint32_t prio = 0;
        dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
        {
          // Recorded before the decision and the reply, so refused requests are seen too, and a
          // client that has its answer finds its request in last_request().
          std::lock_guard lock(mutex_);
          last_ = {tid, prio};
        }
        rlimit rt{};
        // Reads the limit of the process this object lives in, so the check is meaningful for
        // clients in the same process. With a maximum of 200000, a hard limit of 200000 passes and
        // 200001 is refused.
        getrlimit(RLIMIT_RTTIME, &rt);
        sched_param param{};
        param.sched_priority = static_cast<int>(prio);
        if (!config_.grant) {
          reply_error(m, DBUS_ERROR_ACCESS_DENIED, "Operation not permitted");
        } else if (rt.rlim_max == RLIM_INFINITY || rt.rlim_max > static_cast<rlim_t>(config_.rttime_usec_max)) {
          reply_error(m, DBUS_ERROR_ACCESS_DENIED, "RLIMIT_RTTIME not set or too high");
        } else if (static_cast<std::int64_t>(prio) > config_.max_realtime_priority ||
                   sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
          reply_error(m, DBUS_ERROR_FAILED, "could not change the thread's scheduling");
        } else {
          DBusMessage* r = dbus_message_new_method_return(m);
          dbus_connection_send(c, r, nullptr);
          dbus_message_unref(r);
        }
      } else {
        reply_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
      }
      dbus_connection_flush(c);
      dbus_message_unref(m);
    }
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

}  // namespace tavrin::audio::pipeline::output::testing
