#pragma once

// Owning handles over libpipewire's C objects. Each handle releases its object in its destructor;
// a record that holds several declares them in creation order so that they are released in
// reverse. Hooks and sources unregister themselves before the memory they point into goes away,
// so they never move once registered.
//
// Every object here belongs to the thread that created it: PipeWire's main loop is not
// thread-safe, and the only way into such a thread from outside is a LoopChannel.

#include <pipewire/pipewire.h>

#include "audio/pw/calls.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.h"

namespace tavrin::audio::pw {

// How long any wait on the server may take before it fails with TIMEOUT_TEXT.
inline constexpr std::chrono::milliseconds SERVER_TIMEOUT{5000};
inline constexpr std::string_view TIMEOUT_TEXT = "timed out waiting for the server";

// pw_init, once per process; every handle constructor below relies on it having run.
void ensure_init();

// The host error "pipewire: {cause}".
error::AppError pipewire_error(std::string_view cause);
// PipeWire reports failures as negative errno values (or NULL with errno set): their text.
std::string errno_text(int negative_or_positive_errno);

struct MainLoopDeleter {
  void operator()(pw_main_loop* loop) const noexcept { pw_main_loop_destroy(loop); }
};
struct ContextDeleter {
  void operator()(pw_context* context) const noexcept { pw_context_destroy(context); }
};
struct CoreDeleter {
  void operator()(pw_core* core) const noexcept { pw_core_disconnect(core); }
};
struct RegistryDeleter {
  void operator()(pw_registry* registry) const noexcept {
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
};
struct ProxyDeleter {
  void operator()(pw_proxy* proxy) const noexcept { pw_proxy_destroy(proxy); }
};
struct StreamDeleter {
  void operator()(pw_stream* stream) const noexcept { pw_stream_destroy(stream); }
};

using MainLoop = std::unique_ptr<pw_main_loop, MainLoopDeleter>;
using Context = std::unique_ptr<pw_context, ContextDeleter>;
using Core = std::unique_ptr<pw_core, CoreDeleter>;
using Registry = std::unique_ptr<pw_registry, RegistryDeleter>;
using Stream = std::unique_ptr<pw_stream, StreamDeleter>;
using Proxy = std::unique_ptr<pw_proxy, ProxyDeleter>;

// A listener registration. Removed from its emitter on destruction; must outlive nothing it was
// registered on, so declare it after the object it listens to.
class Hook {
 public:
  Hook() { spa_zero(hook_); }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { remove(); }

  spa_hook* get() noexcept { return &hook_; }
  void remove() noexcept {
    if (hook_.link.next != nullptr) spa_hook_remove(&hook_);
    spa_zero(hook_);
  }

 private:
  spa_hook hook_;
};

// A source (I/O or timer) on a loop, destroyed with the handle.
class Source {
 public:
  Source() = default;
  Source(pw_loop* loop, spa_source* source) noexcept : loop_(loop), source_(source) {}
  Source(Source&& other) noexcept : loop_(other.loop_), source_(std::exchange(other.source_, nullptr)) {}
  Source& operator=(Source&&) = delete;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (source_ != nullptr) calls::loop_destroy_source(loop_, source_);
  }

  spa_source* get() const noexcept { return source_; }

 private:
  pw_loop* loop_ = nullptr;
  spa_source* source_ = nullptr;
};

// A main loop, a context on it and the context's connection to the server, released in reverse.
struct Connection {
  MainLoop loop;
  Context context;
  Core core;

  pw_loop* pw() const noexcept { return pw_main_loop_get_loop(loop.get()); }
};

// The three steps of a connection, each failing with PipeWire's error text, for callers that
// report which step failed. A new context is handed out once its data loop's thread is in its loop
// (within SERVER_TIMEOUT), so that destroying it always stops that thread.
std::expected<MainLoop, std::string> new_main_loop();
std::expected<Context, std::string> new_context(const MainLoop& loop);
std::expected<Core, std::string> connect_context(const Context& context);

// Creates the loop and the context and connects to the server named by the environment
// (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR). Fails with "pipewire: {}" carrying
// PipeWire's error text.
std::expected<Connection, error::AppError> connect();

// The server's registry of the connection.
std::expected<Registry, error::AppError> get_registry(const Connection& connection);

// Runs `work` on the thread of the connection's data loop (the one that meets the server's
// cycles) and waits until it has run. False, with `work` not run, when that loop has no thread
// or its thread has not started looping within `timeout`.
bool run_on_data_loop(const Connection& connection, const std::function<void()>& work,
                      std::chrono::milliseconds timeout = SERVER_TIMEOUT);

// Asks the server for a round trip on the core and runs the loop until its answer arrives: every
// event the server sent before it (such as the registry's initial globals) has been dispatched
// then. Fails with "pipewire: {}" when the request fails, the server reports an error on the
// core, or no answer comes within `timeout` ("pipewire: timed out waiting for the server").
std::expected<void, error::AppError> round_trip(Connection& connection,
                                                std::chrono::milliseconds timeout = SERVER_TIMEOUT);

}  // namespace tavrin::audio::pw
