#pragma once

#include <string>
#include <string_view>

namespace tavrin::runtime {

// Linux keeps at most 15 bytes of a thread's name: the OS gets the name cut there (at a UTF-8
// boundary), logs keep the full one.
inline constexpr std::size_t OS_THREAD_NAME_MAX = 15;

// The name as the OS will hold it.
std::string os_thread_name(std::string_view full_name);
// Names the calling thread: the OS part and the full name this thread reports through
// current_thread_name().
void set_current_thread_name(std::string_view full_name);
// The full name given to set_current_thread_name, or the OS name when none was given here.
std::string current_thread_name();
// Only the name given to set_current_thread_name on this thread: empty when none was (the OS
// name of such a thread is merely inherited from the thread that made it).
std::string_view given_thread_name() noexcept;

}  // namespace tavrin::runtime
