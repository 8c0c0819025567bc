/*
 * Empties the crash log and returns its records as a JSON array. The log is moved to a private
 * name, read whole, deleted and parsed line by line; if it cannot be read or is not UTF-8, restore
 * puts it back instead. Without an argument the path comes from CRASH_FILE.
 */
#include "lib/crash_reports.h"

#include "json/utf8.h"
#include "lib/panic_hook.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace tavrin::lib {

namespace {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it got any data; nothing is lost by trying again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Puts a log that cannot be taken back under its name, keeping records written since the rename.
void restore(const std::filesystem::path& taken, const std::filesystem::path& crash_file) {
  // link fails if the name exists, whereas rename would replace a log started meanwhile.
  if (::link(taken.c_str(), crash_file.c_str()) == 0) {
    ::unlink(taken.c_str());
    return;
  }
  // Must be read before the rename below overwrites it; appending it afterwards keeps the older
  // records first.
  std::optional<std::string> newer = read_all(crash_file);
  std::error_code ec;
  std::filesystem::rename(taken, crash_file, ec);
  if (ec || !newer) return;
  std::ofstream(crash_file, std::ios::binary | std::ios::app) << *newer;
}

}  // namespace

nlohmann::json take_crash_reports(const std::filesystem::path& crash_file) {
  nlohmann::json reports = nlohmann::json::array();
  static std::atomic<unsigned> sequence{0};
  std::filesystem::path taken = crash_file;
  // Process id and counter keep concurrent takes apart, for example ".taking-4711-0" and
  // ".taking-4711-1".
  taken += fmt::format(".taking-{}-{}", ::getpid(), sequence.fetch_add(1));
  std::error_code ec;
  std::filesystem::rename(crash_file, taken, ec);
  if (ec) return reports;

  std::optional<std::string> text = read_all(taken);
  if (!text || !json::is_valid_utf8(*text)) {
    restore(taken, crash_file);
    return reports;
  }
  std::filesystem::remove(taken, ec);

  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still handled, then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    // The false makes bad JSON a discarded value instead of an exception.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    reports.push_back(std::move(value));
  }
  return reports;
}

nlohmann::json take_crash_reports() {
  const std::filesystem::path* file = CRASH_FILE.get();
  if (!file) return nlohmann::json::array();
  return take_crash_reports(*file);
}

}  // namespace tavrin::lib
