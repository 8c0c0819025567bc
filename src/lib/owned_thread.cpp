/*
 * Runs a thread's body under a catch-all that turns whatever escapes into a panic report, and ends
 * a thread by requesting stop before waiting.
 */
#include "lib/owned_thread.h"

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

namespace tavrin::lib {

namespace detail {

void run_owned(const std::string& name, void (*body)(void*, std::stop_token), void* context,
               std::stop_token stop) noexcept {
  try {
    runtime::set_current_thread_name(name);
    body(context, std::move(stop));
  } catch (...) {
    report_panic(current_exception_text());
  }
}

}  // namespace detail

void OwnedThread::join() noexcept {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Joining itself would throw, which noexcept turns into termination.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace tavrin::lib
