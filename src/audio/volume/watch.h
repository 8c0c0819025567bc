#pragma once

// Device volume watching. The interface watches a device while its volume control is visible;
// every change the server reports for a watched device's kind makes the dispatcher re-read that
// device and emit "audio://device_volume" when its value differs from the last one it saw.
//
// One watcher thread ("pulse-subscribe") holds the server subscription for every watch of the
// process and runs while at least one watch exists; one dispatcher thread ("volume-watch"),
// started with the first watch, re-reads and emits for the rest of the process.
//
// Lock order: WATCHES before WATCHERS, never the other way round.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/device/device_info.h"
#include "audio/volume/device_volume.h"
#include "audio/volume/process_wide.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "runtime/channel.h"

namespace tavrin::audio::volume::linux_os {

// Invoked from the library's event thread after each server event for a device of its kind.
using WatchCallback = std::shared_ptr<const std::function<void()>>;

// One registration in WATCHERS; ending it unregisters the callback, and the last one to end
// stops the watcher thread.
class Watch {
 public:
  explicit Watch(std::uint64_t id) noexcept : id_(id) {}
  Watch(Watch&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  std::uint64_t id() const noexcept { return id_.value_or(0); }

 private:
  void end() noexcept;
  std::optional<std::uint64_t> id_;
};

struct Watchers {
  std::map<std::uint64_t, std::pair<device::DeviceKind, WatchCallback>> subscribers;
  std::uint64_t next_id = 0;
  // Present while a watcher thread is considered running; setting it asks that thread to end.
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

extern ProcessWide<Watchers> WATCHERS;

// Reads the device first (none when it cannot be read), then registers `callback`, starting the
// watcher thread when none runs; none when it cannot be started.
std::optional<Watch> watch_device(device::DeviceKind kind, std::string_view name, std::function<void()> callback);

}  // namespace tavrin::audio::volume::linux_os

namespace tavrin::audio::volume::watch {

inline constexpr std::string_view EVENT = "audio://device_volume";

// The payload of EVENT.
struct VolumeChange {
  device::DeviceKind kind = device::DeviceKind::Output;
  std::string name;  // as the watch was requested
  DeviceVolume volume;
};

// {"kind", "name", "scalar", "db"}.
nlohmann::ordered_json to_json(const VolumeChange& change);

using DeviceKey = std::pair<device::DeviceKind, std::string>;

struct Entry {
  std::uint64_t count = 0;  // active watch requests
  linux_os::Watch watch;
};

extern ProcessWide<std::map<DeviceKey, Entry>> WATCHES;

// The dispatcher's channel, starting its thread on first use with `app` (later callers' handles
// are not used); none when the thread cannot be started.
std::optional<runtime::Sender<DeviceKey>> dispatcher(const commands::SharedAppHandle& app);

// Counts repeated requests for one device. Fails with the device error "device {name:?} reports
// no {kind:?} volume changes" when the device cannot be read or watching cannot start. The first
// watch of a device holds WATCHES while it reads the device, up to several seconds.
std::expected<void, error::AppError> watch_device_volume(const commands::SharedAppHandle& app,
                                                         device::DeviceKind kind, std::string_view name);

// Undoes one watch request; the last one ends the device's watch. An unwatched pair is ignored.
void unwatch_device_volume(device::DeviceKind kind, std::string_view name);

}  // namespace tavrin::audio::volume::watch
