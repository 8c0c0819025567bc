/*
 * Opens a libpulse connection, waits on its requests and tears it down. Waiting is done by polling
 * under the main loop's lock and sleeping without it, so the event thread can make progress
 * between two looks. A connection that fails half way is cleaned up by the same destructor, which
 * goes by the null pointers and started_.
 */
#include "audio/volume/pulse_connection.h"

#include <thread>

namespace tavrin::audio::volume::pulse {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Connection> Connection::open() {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return nullptr;
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "tavrin");
  if (c->context_ == nullptr) return nullptr;
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
  // Set only once the event thread runs; the destructor locks and stops the loop on this flag
  // alone.
  c->started_ = true;

  const auto deadline = Clock::now() + CONNECT_LIMIT;
  for (;;) {
    const pa_context_state_t state = c->state();
    if (state == PA_CONTEXT_READY) return c;
    if (!PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(STATE_POLL);
  }
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) {
      Lock lock(*this);
      pa_context_disconnect(context_);
    } else {
      // With no event thread running there is nothing to lock against.
      pa_context_disconnect(context_);
    }
  }
  // The event thread is joined before the objects it runs are released.
  if (started_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

pa_context_state_t Connection::state() const {
  Lock lock(*this);
  return pa_context_get_state(context_);
}

bool Connection::wait(pa_operation* operation) const {
  if (operation == nullptr) return false;
  const auto deadline = Clock::now() + REQUEST_LIMIT;
  bool done = false;
  for (;;) {
    {
      Lock lock(*this);
      done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
      // State check, cancel and release share one lock, so the callback cannot slip in between.
      if (done || Clock::now() >= deadline) {
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
      }
    }
    std::this_thread::sleep_for(REQUEST_POLL);
  }
}

}  // namespace tavrin::audio::volume::pulse
