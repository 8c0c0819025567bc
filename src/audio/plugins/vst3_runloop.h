#pragma once

// The run loop VST3 editors on Linux ask their host for: timers and file-descriptor handlers,
// kept per thread and served on the main thread by `tick`, which the VST3 host's periodic work
// calls about every 16 ms. A turn never blocks. The plugin's interface pointers are stored
// without a reference; a plugin keeps them valid until it unregisters them, and the host drops
// whatever an editor's frame registered when that editor's view is released.

#include "audio/plugins/vst3_abi.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tavrin::audio::plugins::vst3_runloop {

using Clock = std::chrono::steady_clock;
// The frame a registration came through.
using Owner = const void*;

struct Handler {
  vst3::linux_ui::IEventHandler* handler;
  int fd;
  Owner owner;
  std::uint64_t serial;  // names this registration
};

struct Timer {
  vst3::linux_ui::ITimerHandler* handler;
  Clock::duration period;
  Clock::time_point deadline;
  Owner owner;
  std::uint64_t serial;
};

// One thread's registrations, in registration order. A handler may be registered several times;
// each registration is an entry of its own.
struct Registered {
  std::vector<Handler> handlers;
  std::vector<Timer> timers;
  std::uint64_t next_serial = 0;

  vst3::tresult register_event_handler(vst3::linux_ui::IEventHandler* handler, int fd, Owner owner);
  // Every entry of `handler`; kResultOk also when there was none.
  vst3::tresult unregister_event_handler(vst3::linux_ui::IEventHandler* handler);
  vst3::tresult register_timer(vst3::linux_ui::ITimerHandler* handler, std::uint64_t milliseconds, Owner owner,
                               Clock::time_point now);
  vst3::tresult unregister_timer(vst3::linux_ui::ITimerHandler* handler);
  // Drops every registration made through `owner`.
  void purge(Owner owner);
};

// The calling thread's registrations; only the main thread's are ever served.
Registered& registered();

// One turn over the calling thread's registrations: readable descriptors' handlers, then due
// timers, each called only if its registration still stands when its turn comes.
void tick();
void tick(Registered& registry, Clock::time_point now);

}  // namespace tavrin::audio::plugins::vst3_runloop
