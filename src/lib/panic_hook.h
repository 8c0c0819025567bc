#pragma once

// Where a thread's top-level catch hands a failure that escaped its body. The crash hook (crash
// log and the "error://panic" event) installs itself here; until then the failure is written to
// standard error, as an uncaught panic would be.

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::lib {

struct Panic {
  std::string thread;   // the thread's full name, or "<unnamed>"
  std::string message;  // what the escaped exception said
};

using PanicHook = std::function<void(const Panic&)>;

// Installs `hook` in place of the current one and returns the one it replaced, so that a new
// hook can pass each panic on down the chain. An empty hook restores the standard-error default.
PanicHook set_panic_hook(PanicHook hook);

// Hands `message` to the current hook, naming the calling thread. Never throws.
void report_panic(std::string_view message) noexcept;

// The text of the exception being handled: what() of a std::exception, "unknown exception"
// otherwise. Call only inside a catch block.
std::string current_exception_text();

}  // namespace tavrin::lib
