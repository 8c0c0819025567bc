#pragma once

// Launch at login: a desktop entry in the user's autostart folder. Pure text work here; the
// plugin writes and removes the file.

#include <string>
#include <string_view>

namespace tavrin::shell::plugins {

// One argument of an Exec line: quoted where the desktop-entry rules need it, with the string
// escapes applied, and "%" doubled so it is never a field code.
std::string desktop_exec_argument(std::string_view argument);

// The entry that starts `executable` with no arguments, named `name`.
std::string autostart_entry(std::string_view name, std::string_view executable);

}  // namespace tavrin::shell::plugins
