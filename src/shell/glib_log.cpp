/*
 * Routes GLib's log records into the program's log pipeline. install_glib_log_bridge sets
 * write_record as the writer GLib calls for structured records; write_record maps the flags to a
 * level, asks the filter, then picks the fields it knows and logs them under the target "log".
 */
#include "shell/glib_log.h"

#include "logs/log.h"

#include <glib.h>

#include <charconv>
#include <string_view>

namespace tavrin::shell {

namespace {

// The flags are a bit mask, so the tests run from most to least severe and the first match wins.
logs::Level level_of(GLogLevelFlags flags) noexcept {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return logs::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return logs::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return logs::Level::Info;
  return logs::Level::Debug;
}

std::string_view text_of(const GLogField& field) noexcept {
  if (!field.value) return {};
  if (field.length < 0) return static_cast<const char*>(field.value);
  // A negative length marks a null-terminated string; otherwise the bytes need no terminator, so
  // the length must be passed on.
  return {static_cast<const char*>(field.value), static_cast<std::size_t>(field.length)};
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const logs::Level level = level_of(flags);
  if (!logs::detail::may_log(level)) return G_LOG_WRITER_HANDLED;
  std::string_view message, domain, file, line_text;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "MESSAGE") message = text_of(fields[i]);
    else if (key == "GLIB_DOMAIN") domain = text_of(fields[i]);
    else if (key == "CODE_FILE") file = text_of(fields[i]);
    else if (key == "CODE_LINE") line_text = text_of(fields[i]);
  }
  // Stays 0 when the record has no CODE_LINE or its text doesn't start with a digit, as from_chars
  // then leaves it untouched.
  std::uint64_t line = 0;
  std::from_chars(line_text.data(), line_text.data() + line_text.size(), line);
  TLOG_AT(level, "log", message, logs::field("log.target", domain), logs::field("log.module_path", domain),
          logs::field("log.file", file), logs::field("log.line", line));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace tavrin::shell
