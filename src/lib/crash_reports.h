#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace tavrin::lib {

// Every record of the crash log, in file order, and the log removed, so that each crash is
// offered once. Blank lines and lines that are not JSON are left out. An empty array when the
// crash log is unset, missing or unreadable; a log that is not UTF-8 is left where it is.
//
// The log is renamed before it is read, so a record that a panic appends meanwhile starts a new
// log and waits for the next call instead of being deleted unread.
nlohmann::json take_crash_reports();
nlohmann::json take_crash_reports(const std::filesystem::path& crash_file);

}  // namespace tavrin::lib
