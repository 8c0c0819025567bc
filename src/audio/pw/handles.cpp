#include "audio/pw/handles.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tavrin::audio::pw {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

error::AppError pipewire_error(std::string_view cause) {
  return error::AppError::host(fmt::format("pipewire: {}", cause));
}

std::string errno_text(int code) {
  const int e = code < 0 ? -code : code;
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  return std::string(strerror_r(e, buffer, sizeof buffer));
}

std::expected<MainLoop, std::string> new_main_loop() {
  ensure_init();
  MainLoop loop(pw_main_loop_new(nullptr));
  if (!loop) return std::unexpected(errno_text(errno));
  return loop;
}

namespace {

struct DataLoopWork {
  pw_data_loop* loop = nullptr;
  const std::function<void()>* work = nullptr;
  bool ran = false;
};

int run_work(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user_data) {
  auto* w = static_cast<DataLoopWork*>(user_data);
  // Until its thread has entered the loop, an invoke runs in place, on the caller's thread.
  if (!pw_data_loop_in_thread(w->loop)) return 0;
  (*w->work)();
  w->ran = true;
  return 0;
}

// Runs `work` on the thread of `data`, whose thread has been started, once that thread is in its
// loop; false when it is not within `timeout`.
bool run_in_data_thread(pw_data_loop* data, const std::function<void()>& work, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    DataLoopWork w{data, &work};
    pw_data_loop_invoke(data, run_work, 0, nullptr, 0, true, &w);
    if (w.ran) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::expected<Context, std::string> new_context(const MainLoop& loop) {
  Context context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) return std::unexpected(errno_text(errno));
  // The context starts its data loop's thread, which enters its loop some time later. Until then
  // PipeWire runs a request to stop that loop in place, on the caller's thread: it clears the
  // loop's running flag and wakes nothing. A thread that enters its loop meanwhile has read the flag
  // still set and polls forever, and the context's destruction joins it forever (a device listing
  // with no server hung so under load). So the context is handed out only once the thread is in
  // its loop, where a stop request reaches it.
  pw_data_loop* data = pw_context_get_data_loop(context.get());
  const bool started = data != nullptr && pw_data_loop_get_thread(data) != nullptr;
  const std::function<void()> nothing = [] {};
  if (started && !run_in_data_thread(data, nothing, SERVER_TIMEOUT)) {
    // Destroying it now could wait forever: it is left as it is.
    (void)context.release();
    return std::unexpected(std::string("the data loop's thread did not start"));
  }
  return context;
}

std::expected<Core, std::string> connect_context(const Context& context) {
  Core core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) return std::unexpected(errno_text(errno));
  return core;
}

std::expected<Connection, error::AppError> connect() {
  auto loop = new_main_loop();
  if (!loop) return std::unexpected(pipewire_error(loop.error()));
  auto context = new_context(*loop);
  if (!context) return std::unexpected(pipewire_error(context.error()));
  auto core = connect_context(*context);
  if (!core) return std::unexpected(pipewire_error(core.error()));
  return Connection{std::move(*loop), std::move(*context), std::move(*core)};
}

bool run_on_data_loop(const Connection& connection, const std::function<void()>& work,
                      std::chrono::milliseconds timeout) {
  pw_data_loop* data = pw_context_get_data_loop(connection.context.get());
  if (data == nullptr || pw_data_loop_get_thread(data) == nullptr) return false;
  return run_in_data_thread(data, work, timeout);
}

std::expected<Registry, error::AppError> get_registry(const Connection& connection) {
  Registry registry(calls::core_get_registry(connection.core.get()));
  if (!registry) return std::unexpected(pipewire_error(errno_text(errno)));
  return registry;
}

namespace {

struct RoundTrip {
  pw_main_loop* loop = nullptr;
  int seq = 0;
  bool done = false;
  std::string failure;  // set when the server reported an error on the core, or on timeout
};

void on_done(void* data, uint32_t id, int seq) {
  auto* rt = static_cast<RoundTrip*>(data);
  if (id != PW_ID_CORE || seq != rt->seq) return;
  rt->done = true;
  pw_main_loop_quit(rt->loop);
}

void on_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* rt = static_cast<RoundTrip*>(data);
  // Errors about other objects (a proxy the caller made) are the caller's business.
  if (id != PW_ID_CORE) return;
  rt->failure = message != nullptr && *message != '\0' ? message : errno_text(res);
  pw_main_loop_quit(rt->loop);
}

void on_timeout(void* data, uint64_t) {
  auto* rt = static_cast<RoundTrip*>(data);
  rt->failure = TIMEOUT_TEXT;
  pw_main_loop_quit(rt->loop);
}

}  // namespace

std::expected<void, error::AppError> round_trip(Connection& connection, std::chrono::milliseconds timeout) {
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_done;
    e.error = on_error;
    return e;
  }();
  RoundTrip rt;
  rt.loop = connection.loop.get();
  Hook listener;
  calls::core_add_listener(connection.core.get(), listener.get(), &events, &rt);

  Source timer(connection.pw(), calls::loop_add_timer(connection.pw(), on_timeout, &rt));
  if (timer.get() == nullptr) return std::unexpected(pipewire_error(errno_text(errno)));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  calls::loop_update_timer(connection.pw(), timer.get(), &value);

  rt.seq = calls::core_sync(connection.core.get(), PW_ID_CORE, 0);
  if (rt.seq < 0) return std::unexpected(pipewire_error(errno_text(rt.seq)));
  pw_main_loop_run(connection.loop.get());
  if (!rt.done) return std::unexpected(pipewire_error(rt.failure.empty() ? std::string(TIMEOUT_TEXT) : rt.failure));
  return {};
}

}  // namespace tavrin::audio::pw
