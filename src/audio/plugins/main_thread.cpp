#include "audio/plugins/main_thread.h"

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

#include <thread>
#include <vector>

namespace tavrin::audio::plugins::main_thread {

namespace {

// Never destroyed: the ticker and the main loop may still use them while the process exits.
std::mutex& tick_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::function<void()>>& tick_work() {
  static auto* work = new std::vector<std::function<void()>>;
  return *work;
}

void run_tick_work() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(tick_mutex());
    work = tick_work();
  }
  for (auto& w : work) w();
}

[[noreturn]] void tick_forever() {
  runtime::set_current_thread_name("plugin-timer");
  while (true) {
    std::this_thread::sleep_for(TICK_PERIOD);
    commands::AppHandle* handle = app_handle();
    if (!handle) continue;
    // A failed post drops the task; the next tick tries again.
    (void)handle->run_on_main_thread(run_tick_work);
  }
}

std::once_flag TICKER;

}  // namespace

commands::AppHandle* app_handle() noexcept {
  const commands::SharedAppHandle* held = lib::APP_HANDLE.get();
  return held ? held->get() : nullptr;
}

void add_tick_work(std::function<void()> work) {
  std::lock_guard lock(tick_mutex());
  tick_work().push_back(std::move(work));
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
