#include "audio/plugins/vst3_runloop.h"

#include <poll.h>

#include <algorithm>

namespace tavrin::audio::plugins::vst3_runloop {

using namespace vst3;
using linux_ui::IEventHandler;
using linux_ui::ITimerHandler;

tresult Registered::register_event_handler(IEventHandler* handler, int fd, Owner owner) {
  if (handler == nullptr || fd < 0) return kInvalidArgument;
  handlers.push_back(Handler{handler, fd, owner, next_serial++});
  return kResultOk;
}

tresult Registered::unregister_event_handler(IEventHandler* handler) {
  std::erase_if(handlers, [&](const Handler& h) { return h.handler == handler; });
  return kResultOk;
}

tresult Registered::register_timer(ITimerHandler* handler, std::uint64_t milliseconds, Owner owner,
                                   Clock::time_point now) {
  if (handler == nullptr || milliseconds == 0) return kInvalidArgument;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds));
  timers.push_back(Timer{handler, period, now + period, owner, next_serial++});
  return kResultOk;
}

tresult Registered::unregister_timer(ITimerHandler* handler) {
  std::erase_if(timers, [&](const Timer& t) { return t.handler == handler; });
  return kResultOk;
}

void Registered::purge(Owner owner) {
  std::erase_if(handlers, [&](const Handler& h) { return h.owner == owner; });
  std::erase_if(timers, [&](const Timer& t) { return t.owner == owner; });
}

Registered& registered() {
  thread_local Registered REGISTERED;
  return REGISTERED;
}

namespace {

// Each is looked up again before its call: a callback earlier in the turn may have unregistered
// (and its plugin freed) a handler that is still to come.
bool stands(const std::vector<Handler>& list, const Handler& h) {
  return std::ranges::any_of(list, [&](const Handler& r) { return r.serial == h.serial; });
}
bool stands(const std::vector<Timer>& list, const Timer& t) {
  return std::ranges::any_of(list, [&](const Timer& r) { return r.serial == t.serial; });
}

// Callbacks work from copies, so a handler may change the registrations meanwhile; changes take
// effect from the next turn.
void serve_descriptors(Registered& registry) {
  const std::vector<Handler> ready_descriptors = registry.handlers;
  if (ready_descriptors.empty()) return;
  std::vector<pollfd> fds;
  fds.reserve(ready_descriptors.size());
  for (const Handler& h : ready_descriptors) fds.push_back(pollfd{h.fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0 || !stands(registry.handlers, ready_descriptors[i])) continue;
    ready_descriptors[i].handler->onFDIsSet(ready_descriptors[i].fd);
  }
}

// A late turn fires a timer once: no missed periods are made up.
void serve_timers(Registered& registry, Clock::time_point now) {
  std::vector<Timer> due;
  for (Timer& t : registry.timers) {
    if (t.deadline > now) continue;
    t.deadline = now + t.period;
    due.push_back(t);
  }
  for (const Timer& t : due) {
    if (stands(registry.timers, t)) t.handler->onTimer();
  }
}

}  // namespace

void tick() {
  Registered& registry = registered();
  serve_descriptors(registry);
  serve_timers(registry, Clock::now());
}

void tick(Registered& registry, Clock::time_point now) {
  serve_descriptors(registry);
  serve_timers(registry, now);
}

}  // namespace tavrin::audio::plugins::vst3_runloop
