#include "audio/plugins/main_thread.h"

#include "lib/panic_hook.h"
#include "logs/log.h"
#include "runtime/thread_name.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tavrin::audio::plugins::main_thread {

namespace {

// Never destroyed: the ticker and the main loop may still use them while the process exits.
std::mutex& tick_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Indexed by TickWork; guarded by tick_mutex().
std::array<std::function<void()>, 2>& tick_work() {
  static auto* work = new std::array<std::function<void()>, 2>;
  return *work;
}

// Set while a posted tick has neither run nor been dropped.
std::atomic<bool> TICK_PENDING{false};

void run_tick_work() {
  std::array<std::function<void()>, 2> work;
  {
    std::lock_guard lock(tick_mutex());
    work = tick_work();
  }
  for (auto& w : work)
    if (w) w();
}

// Travels with a posted tick: the next tick may be posted once this one starts running, or once
// the loop frees it unrun.
struct PendingTick {
  bool armed = true;
  ~PendingTick() {
    if (armed) TICK_PENDING.store(false);
  }
  void run() {
    if (std::exchange(armed, false)) TICK_PENDING.store(false);
    run_tick_work();
  }
};

[[noreturn]] void tick_forever() {
  runtime::set_current_thread_name("plugin-timer");
  while (true) {
    std::this_thread::sleep_for(TICK_PERIOD);
    commands::AppHandle* handle = app_handle();
    if (!handle) continue;
    if (TICK_PENDING.exchange(true)) continue;  // the main thread has not reached the last one
    // A failed post drops the task, which clears the flag; the next tick tries again.
    auto posted = handle->run_on_main_thread([tick = std::make_shared<PendingTick>()] { tick->run(); });
    if (!posted) TICK_PENDING.store(false);
  }
}

std::once_flag TICKER;

// The teardown under way on the main thread, watched by the thread "plugin-teardown-watch".
// Never destroyed, as the ticker's state.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;  // one per teardown begun
  bool armed = false;
  std::string what;
  std::chrono::steady_clock::time_point began;
  std::chrono::nanoseconds bound = TEARDOWN_BOUND;
  std::function<void()> hook;
  std::atomic<bool> held{false};
  bool watching = false;  // the watchdog thread runs
};
Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

[[noreturn]] void watch_forever() {
  runtime::set_current_thread_name("plugin-teardown-watch");
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  while (true) {
    w.changed.wait(lock, [&] { return w.armed && !w.held.load(); });
    const std::uint64_t seen = w.generation;
    const auto deadline = w.began + w.bound;
    if (w.changed.wait_until(lock, deadline, [&] { return !w.armed || w.generation != seen; })) continue;
    w.held.store(true);
    TLOG_ERROR(
        "plugin instance has not returned from its teardown; the main thread is held by it and the instance "
        "is left to it",
        logs::field("instance", w.what),
        logs::field("bound_ms",
                    static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(w.bound).count())));
    const std::function<void()> hook = w.hook;
    lock.unlock();
    if (hook) hook();
    lock.lock();
  }
}

}  // namespace

TeardownWatch::TeardownWatch(std::string what) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (!w.watching) {
    try {
      std::thread(watch_forever).detach();
      w.watching = true;
    } catch (...) {
      // Unwatched: a teardown that hangs is then not told.
    }
  }
  ++w.generation;
  w.armed = true;
  w.what = std::move(what);
  w.began = std::chrono::steady_clock::now();
  w.changed.notify_all();
}

TeardownWatch::~TeardownWatch() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.armed = false;
  w.held.store(false);
  w.changed.notify_all();
}

bool held() noexcept { return watch().held.load(); }

void on_held(std::function<void()> hook) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.hook = std::move(hook);
}

void set_teardown_bound(std::chrono::nanoseconds bound) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.bound = bound;
}

commands::AppHandle* app_handle() noexcept {
  const commands::SharedAppHandle* held = lib::APP_HANDLE.get();
  return held ? held->get() : nullptr;
}

void set_tick_work(TickWork host, std::function<void()> work) {
  std::lock_guard lock(tick_mutex());
  tick_work()[static_cast<std::size_t>(host)] = std::move(work);
}

void start_ticking(TickWork host, std::function<void()> work) {
  static std::array<std::once_flag, 2> set;
  std::call_once(set[static_cast<std::size_t>(host)], [&] { set_tick_work(host, std::move(work)); });
  ensure_ticker();
}

void ensure_ticker() {
  std::call_once(TICKER, [] {
    try {
      std::thread(tick_forever).detach();
    } catch (...) {
      // No ticker in this process: retired instances stay and plugin timers do not fire.
    }
  });
}

}  // namespace tavrin::audio::plugins::main_thread
