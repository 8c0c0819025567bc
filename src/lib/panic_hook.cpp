#include "lib/panic_hook.h"

#include "util/thread_name.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace tavrin::lib {

namespace {

void write_to_stderr(const Panic& panic) {
  const std::string line = fmt::format("thread '{}' panicked: {}\n", panic.thread, panic.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex g_mutex;
PanicHook g_hook;  // guarded by g_mutex; empty means write_to_stderr

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mutex);
  PanicHook previous = std::move(g_hook);
  g_hook = std::move(hook);
  if (!previous) previous = write_to_stderr;
  return previous;
}

void report_panic(std::string_view message) noexcept {
  try {
    std::string name = util::current_thread_name();
    Panic panic{name.empty() ? std::string("<unnamed>") : std::move(name), std::string(message)};
    PanicHook hook;
    {
      std::lock_guard lock(g_mutex);
      hook = g_hook;
    }
    // Called outside the lock: a hook may install another one.
    if (hook) {
      hook(panic);
    } else {
      write_to_stderr(panic);
    }
  } catch (...) {
    // Nothing is left to report a failing report to.
  }
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tavrin::lib
