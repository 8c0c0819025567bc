#pragma once

// What a panic is here: a failure that escaped a thread's body, a task or a main-loop callback
// and was handed to report_panic by the top-level catch there, an explicit panic(), or an
// exception that reached std::terminate. Each goes down a chain of hooks; the first in the chain
// is the standard-error report ("thread 'audio' panicked at src/x.cpp:10:5:\nboom").
//
// install_panic_hook puts the crash hook at the head of the chain: one line in the crash log,
// one "error://panic" event, then the hook it replaced.

#include "commands/app_handle.h"
#include "lib/write_once.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavrin::lib {

struct Panic {
  std::string thread;   // the name the thread was given, "main" for the main thread, else "<unnamed>"
  std::string message;  // the failure's text
  std::string file;     // where it was caught or raised
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "panicked at FILE:LINE:COLUMN:\nMESSAGE" (no colon and line feed when the message is empty).
  std::string description() const;
};

using PanicHook = std::function<void(const Panic&)>;

// Installs `hook` in place of the current one and returns the one it replaced, so that a new
// hook can pass each panic on down the chain. An empty hook restores the standard-error default.
PanicHook set_panic_hook(PanicHook hook);

// Installs the hook `make` builds from the current one, in one step: no panic can fall between
// taking the old hook and installing the new one.
void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& make);

// Hands `message` to the current hook, naming the calling thread and `where`. Never throws.
void report_panic(std::string_view message, std::source_location where = std::source_location::current()) noexcept;

// Reports, then ends the process with status 101, as an unrecoverable failure must.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The text of the exception being handled: what() of a std::exception, "unknown exception"
// otherwise. Call only inside a catch block.
std::string current_exception_text();

// The crash log and the interface's handle, set once by the setup step; unset until then, and
// the crash log stays unset when the per-user log directory cannot be resolved.
inline WriteOnce<std::filesystem::path> CRASH_FILE;
inline WriteOnce<commands::SharedAppHandle> APP_HANDLE;

// The crash hook at the head of the chain, owning the hook it replaced. May be called any number
// of times; one panic still gives one record and one event, from the outermost instance. The
// first call also routes std::terminate through the chain.
void install_panic_hook();

// Puts the program's crash handling back after foreign code (a plugin library being loaded) may
// have replaced it: the terminate route is restored when another handler took its place, and
// the crash hook is put at the head of the chain only when it is not there already. Calling it
// any number of times adds nothing.
void reassert_panic_hook();

}  // namespace tavrin::lib
