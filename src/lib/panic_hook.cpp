#include "lib/panic_hook.h"

#include "app/version.h"
#include "runtime/thread_name.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tavrin::lib {

namespace {

void write_to_stderr(const Panic& panic) {
  const std::string line = fmt::format("thread '{}' {}\n", panic.thread, panic.description());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::mutex g_mutex;
PanicHook g_hook;  // guarded by g_mutex; empty means write_to_stderr
// Guarded by g_mutex: bumped by every change of g_hook; the value right after the crash hook
// was last put at the head.
std::uint64_t g_hook_serial = 0;
std::uint64_t g_crash_head_serial = ~std::uint64_t{0};

PanicHook current_or_default(PanicHook hook) {
  if (!hook) hook = write_to_stderr;
  return hook;
}

std::string thread_label() {
  std::string name(runtime::given_thread_name());
  if (!name.empty()) return name;
  if (::gettid() == ::getpid()) return "main";
  return "<unnamed>";
}

// "module(mangled+0x1f) [0x...]" -> "demangled+0x1f at module".
std::string frame_text(const char* symbol) {
  std::string_view text(symbol);
  const std::size_t open = text.find('(');
  const std::size_t plus = text.find('+', open == text.npos ? 0 : open);
  const std::size_t close = text.find(')', open == text.npos ? 0 : open);
  if (open == text.npos || close == text.npos || plus == text.npos || plus > close || plus == open + 1) {
    return std::string(text);
  }
  const std::string mangled(text.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  const std::string name = status == 0 && demangled ? std::string(demangled.get()) : mangled;
  return fmt::format("{}{} at {}", name, text.substr(plus, close - plus), text.substr(0, open));
}

std::string capture_backtrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += fmt::format("{:4}: {}\n", i, symbols ? frame_text(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  return out;
}

// The path from the source tree's top: the compiler may see "../src/x.cpp" (a compiler cache
// makes paths relative to the build folder) or an absolute path.
std::string_view source_relative(std::string_view path) {
  std::size_t best = std::string_view::npos;
  for (std::string_view root : {"src/", "app/", "tools/", "tests/", "bench/", "ice/", "turn/"}) {
    const std::size_t at = path.rfind(root);
    if (at == std::string_view::npos || (at != 0 && path[at - 1] != '/')) continue;
    if (best == std::string_view::npos || at > best) best = at;
  }
  return best == std::string_view::npos ? path : path.substr(best);
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write: concurrent appends from other threads land whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

thread_local bool t_in_panic_hook = false;

void crash_hook(const Panic& panic, const PanicHook& previous) {
  if (t_in_panic_hook) {
    previous(panic);
    return;
  }
  t_in_panic_hook = true;
  // Cleared on every way out: a hook below that throws must not leave this thread's later
  // panics unrecorded.
  struct Leave {
    ~Leave() { t_in_panic_hook = false; }
  } leave;
  try {
    // A generic object: keys in byte order, compact.
    const nlohmann::json record = {{"backtrace", capture_backtrace()},
                                   {"message", panic.description()},
                                   {"thread", panic.thread},
                                   {"ts", unix_millis()},
                                   {"version", std::string(app::VERSION)}};
    if (const std::filesystem::path* file = CRASH_FILE.get()) append_line(*file, record.dump() + "\n");
    if (const commands::SharedAppHandle* app = APP_HANDLE.get(); app && *app) (*app)->emit("error://panic", record);
  } catch (...) {
    // The report goes on down the chain whatever failed here.
  }
  previous(panic);
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
  std::string text = "terminate called without an active exception";
  if (std::current_exception()) {
    try {
      text = current_exception_text();
    } catch (...) {
    }
  }
  report_panic(text);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string Panic::description() const {
  std::string out = fmt::format("panicked at {}:{}:{}", file, line, column);
  if (!message.empty()) out += ":\n" + message;
  return out;
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mutex);
  PanicHook previous = current_or_default(std::move(g_hook));
  g_hook = std::move(hook);
  ++g_hook_serial;
  return previous;
}

void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& make) {
  std::lock_guard lock(g_mutex);
  g_hook = make(current_or_default(std::move(g_hook)));
  ++g_hook_serial;
}

void report_panic(std::string_view message, std::source_location where) noexcept {
  try {
    Panic panic{thread_label(), std::string(message), std::string(source_relative(where.file_name())), where.line(),
                where.column()};
    PanicHook hook;
    {
      std::lock_guard lock(g_mutex);
      hook = current_or_default(g_hook);
    }
    // Called outside the lock: a hook may install another one.
    hook(panic);
  } catch (...) {
    // Nothing is left to report a failing report to.
  }
}

void panic(std::string_view message, std::source_location where) {
  report_panic(message, where);
  std::fflush(stdout);
  std::_Exit(101);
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

namespace {

PanicHook make_crash_hook(PanicHook previous) {
  return [previous = std::move(previous)](const Panic& panic) { crash_hook(panic, previous); };
}

std::once_flag terminate_once;

}  // namespace

void install_panic_hook() {
  {
    std::lock_guard lock(g_mutex);
    g_hook = make_crash_hook(current_or_default(std::move(g_hook)));
    g_crash_head_serial = ++g_hook_serial;
  }
  std::call_once(terminate_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

void reassert_panic_hook() {
  {
    std::lock_guard lock(g_mutex);
    if (g_crash_head_serial != g_hook_serial) {
      g_hook = make_crash_hook(current_or_default(std::move(g_hook)));
      g_crash_head_serial = ++g_hook_serial;
    }
  }
  std::call_once(terminate_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
  if (std::get_terminate() != on_terminate) {
    // The foreign handler is not chained: it may itself end in ours, and a loop would never end.
    (void)std::set_terminate(on_terminate);
  }
}

}  // namespace tavrin::lib
