#pragma once

// The allocator settings of the processes WebKit starts (the web and network processes), passed
// to them through GLIBC_TUNABLES, which they inherit. With glibc's defaults, the web process keeps
// what a page has freed: a freed large block raises the threshold above which blocks are mapped on
// their own (up to 32 MiB), so the textures and tiles of the next page come from the heaps, whose
// free pages go back to the system only from their top; and each painting thread fills a heap of
// its own. Fixed thresholds and two heaps give a page's memory back once it is gone.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell {

inline constexpr std::string_view WEB_PROCESS_TUNABLES =
    "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072:glibc.malloc.arena_max=2";

// `existing` (the caller's GLIBC_TUNABLES, if any) with the web processes' settings added; a
// setting the caller made is kept as the caller made it.
std::string with_web_process_tunables(std::optional<std::string_view> existing);

// Sets GLIBC_TUNABLES for the processes started from here on; called on the main thread before
// WebKit starts any. The caller's value is kept for restore_caller_tunables().
void set_web_process_tunables();

// Puts the caller's GLIBC_TUNABLES back (or removes the variable): before the program starts
// itself again, whose own allocator keeps glibc's defaults.
void restore_caller_tunables();

}  // namespace tavrin::shell
