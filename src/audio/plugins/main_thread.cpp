#include "audio/plugins/main_thread.h"

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

#include <array>
#include <atomic>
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

}  // namespace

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
