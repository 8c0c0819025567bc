/*
 * Tells the app when the volume of a watched device changes. One watcher thread keeps a subscribed
 * connection open while there are subscribers; a server event runs the callbacks of the matching
 * kind, and each sends its device key down a channel. A dispatcher thread receives the keys, reads
 * the device anew and emits an event when the value differs from the last one. Watches of the same
 * device are counted and share one subscription. WATCHES is locked before TX or WATCHERS, never
 * after them.
 */
#include "audio/volume/watch.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "audio/volume/pulse_connection.h"
#include "json/escape.h"
#include "json/write.h"
#include "runtime/thread_name.h"

namespace tavrin::audio::volume::linux_os {

using device::DeviceKind;
using namespace std::chrono_literals;

ProcessWide<Watchers> WATCHERS;

namespace {

constexpr auto STOP_POLL = 50ms;
// After a lost or refused connection, while watches remain.
constexpr auto FIRST_RETRY = 100ms;
// Waits grow 100, 200, 400, 800, 1600 and then stay at 2000 ms.
constexpr auto LONGEST_RETRY = 2000ms;

void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void*) {
  DeviceKind kind;
  // The type also carries whether the device is new, changed or removed; the mask drops that. The
  // index is ignored too, so every subscriber of the kind is called and the dispatcher sorts out
  // which device really changed.
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK: kind = DeviceKind::Output; break;
    case PA_SUBSCRIPTION_EVENT_SOURCE: kind = DeviceKind::Input; break;
    default: return;
  }
  // Callbacks run under this lock, which is not recursive: one that created or ended a Watch would
  // deadlock.
  const auto watchers = WATCHERS.lock();
  for (const auto& [id, subscriber] : watchers->subscribers) {
    if (subscriber.first == kind) (*subscriber.second)();
  }
}

void ignore_verdict(pa_context*, int, void*) {}

// Sleeps up to `total` in steps of STOP_POLL; false when asked to stop meanwhile.
bool sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
  for (auto slept = 0ms; slept < total; slept += STOP_POLL) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(STOP_POLL);
  }
  return !stop.load();
}

// One connection's life: subscribe, then wait for the stop flag or the context's failure.
// True when the connection became ready.
bool serve(const std::atomic<bool>& stop) {
  const auto connection = pulse::Connection::open();
  if (!connection) return false;
  {
    pulse::Connection::Lock lock(*connection);
    // Set before subscribing, so that no event arrives without a receiver.
    pa_context_set_subscribe_callback(connection->context(), on_server_event, nullptr);
    const auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    // Only our reference is dropped; the request goes on without being waited for.
    if (pa_operation* request = pa_context_subscribe(connection->context(), mask, ignore_verdict, nullptr))
      pa_operation_unref(request);
  }
  while (!stop.load()) {
    std::this_thread::sleep_for(STOP_POLL);
    if (connection->state() != PA_CONTEXT_READY) break;
  }
  // Leaving destroys the connection, which joins the event thread. WATCHERS must not be held here,
  // since on_server_event may be waiting for it.
  return true;
}

// Shares ownership of the flag, because the thread is detached and can outlive the registry's
// copy.
void watcher_thread(const std::shared_ptr<std::atomic<bool>>& stop) {
  runtime::set_current_thread_name("pulse-subscribe");
  auto retry = FIRST_RETRY;
  for (;;) {
    if (serve(*stop)) retry = FIRST_RETRY;
    if (stop->load()) return;
    {
      // The server is gone or refused us. With nobody left to serve, give the flag up so that
      // the next watch starts a fresh thread; otherwise try again.
      const auto watchers = WATCHERS.lock();
      // Checked again under the lock that end() holds while setting the flag, so the decision
      // below cannot cross with a watch ending or starting.
      if (stop->load()) return;
      if (watchers->subscribers.empty()) {
        if (watchers->stop_flag == stop) watchers->stop_flag.reset();
        return;
      }
    }
    if (!sleep_unless_stopped(*stop, retry)) return;
    retry = std::min(retry * 2, LONGEST_RETRY);
  }
}

}  // namespace

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    end();
    // Leaves the other watch without an id, so its destructor unregisters nothing.
    id_ = std::exchange(other.id_, std::nullopt);
  }
  return *this;
}

Watch::~Watch() { end(); }

void Watch::end() noexcept {
  if (!id_) return;
  WatchCallback released;  // run its destructor after the lock is given back
  {
    const auto watchers = WATCHERS.lock();
    if (const auto it = watchers->subscribers.find(*id_); it != watchers->subscribers.end()) {
      released = std::move(it->second.second);
      watchers->subscribers.erase(it);
    }
    // The last subscriber takes the flag out of the registry as well as setting it. A watch made
    // right afterwards starts its own thread, even if the old one is still winding down.
    if (watchers->subscribers.empty() && watchers->stop_flag) {
      std::exchange(watchers->stop_flag, nullptr)->store(true);
    }
  }
  id_.reset();
}

std::optional<Watch> watch_device(DeviceKind kind, std::string_view name, std::function<void()> callback) {
  // Done before locking, because the read can block for seconds and would hold up the event
  // callbacks.
  if (!device_volume(kind, name)) return std::nullopt;
  auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
  // Held until the subscriber is added; otherwise a new thread whose connection fails could find
  // the list empty and quit.
  const auto watchers = WATCHERS.lock();
  if (!watchers->stop_flag) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread(watcher_thread, stop);
      // Named before it runs, so that the name shows from the moment the watch exists.
      ::pthread_setname_np(thread.native_handle(), "pulse-subscribe");
      thread.detach();
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    watchers->stop_flag = std::move(stop);
  }
  const std::uint64_t id = watchers->next_id++;
  watchers->subscribers.emplace(id, std::pair{kind, std::move(shared)});
  return Watch(id);
}

}  // namespace tavrin::audio::volume::linux_os

namespace tavrin::audio::volume::watch {

using device::DeviceKind;

ProcessWide<std::map<DeviceKey, Entry>> WATCHES;

nlohmann::ordered_json to_json(const VolumeChange& change) {
  return {{"kind", json::write(change.kind)},
          {"name", change.name},
          {"scalar", json::write_f32(change.volume.scalar)},
          {"db", change.volume.db ? json::write_f32(*change.volume.db) : nlohmann::json(nullptr)}};
}

namespace {

struct Dispatcher {
  std::optional<runtime::Sender<DeviceKey>> tx;
};

ProcessWide<Dispatcher> TX;

// Ends only when the channel closes. The first reading of a device is emitted unconditionally, as
// there is nothing to compare it with: readings 0.5, 0.5, 0.4 emit twice.
void dispatch(runtime::Receiver<DeviceKey> rx, commands::SharedAppHandle app) {
  runtime::set_current_thread_name("volume-watch");
  std::map<DeviceKey, DeviceVolume> last;
  for (;;) {
    auto next = rx.blocking_recv();
    if (!next) return;
    const auto now = linux_os::device_volume(next->first, next->second);
    // An unreadable device is skipped and its last value kept, so coming back at the same volume
    // emits nothing.
    if (!now) continue;
    auto [it, first] = last.try_emplace(*next, *now);
    if (!first) {
      if (it->second == *now) continue;
      it->second = *now;
    }
    // As text: the keys keep their order (kind, name, scalar, db).
    if (app) app->emit_text(EVENT, to_json(VolumeChange{next->first, next->second, *now}).dump());
  }
}

std::string watch_failure(DeviceKind kind, std::string_view name) {
  return fmt::format("device {} reports no {} volume changes", tavrin::json::quoted_escaped(name),
                     device::debug_name(kind));
}

}  // namespace

// The thread starts with the first call and keeps that call's app handle; later calls get a copy
// of the same sender.
std::optional<runtime::Sender<DeviceKey>> dispatcher(const commands::SharedAppHandle& app) {
  const auto dispatcher = TX.lock();
  if (!dispatcher->tx) {
    auto [tx, rx] = runtime::unbounded_channel<DeviceKey>();
    try {
      std::thread thread(dispatch, std::move(rx), app);
      ::pthread_setname_np(thread.native_handle(), "volume-watch");
      thread.detach();
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    dispatcher->tx = std::move(tx);
  }
  return dispatcher->tx;
}

std::expected<void, error::AppError> watch_device_volume(const commands::SharedAppHandle& app, DeviceKind kind,
                                                         std::string_view name) {
  // Held across the device read, so two callers cannot both register the same new key.
  const auto watches = WATCHES.lock();
  DeviceKey key{kind, std::string(name)};
  if (const auto it = watches->find(key); it != watches->end()) {
    ++it->second.count;
    return {};
  }
  auto tx = dispatcher(app);
  if (!tx) return std::unexpected(error::AppError::device(watch_failure(kind, name)));
  // Runs on the libpulse event thread, so it only queues the key and leaves the blocking read to
  // the dispatcher.
  auto watch = linux_os::watch_device(kind, name, [tx = std::move(*tx), key]() mutable { (void)tx.try_send(key); });
  if (!watch) return std::unexpected(error::AppError::device(watch_failure(kind, name)));
  watches->emplace(std::move(key), Entry{1, std::move(*watch)});
  return {};
}

void unwatch_device_volume(DeviceKind kind, std::string_view name) {
  const auto watches = WATCHES.lock();
  const auto it = watches->find(DeviceKey{kind, std::string(name)});
  if (it == watches->end()) return;
  // After two watches of a device the first call lowers the count to 1 and the second erases the
  // entry, whose Watch then unregisters itself.
  if (--it->second.count == 0) watches->erase(it);
}

}  // namespace tavrin::audio::volume::watch
