#pragma once

// The structured logging facility: levels, a target per record (the writer's module path),
// named fields with the formatted message first, one level filter and pluggable sinks.
//
//   TLOG_INFO("crash log", logs::field("path", path.string()));
//   TLOG_WARN(fmt::format("worker {} late", name), logs::field("late_us", late));
//   TLOG_INFO_AT(logs::targets::AUDIO_PIPELINE, "pipeline reconciled", ...);
//
// A record's target is its module path, derived from the writing file (src/audio/pipeline/dag/
// port.cpp writes "audio::pipeline::dag::port"); the _AT forms name it instead, for records
// whose target is fixed whatever file writes them (logs/targets.h).
//
// Records below the filter are not formatted at all (the macro tests the level first).
// Thread-safe; a sink gets each record on the writer's thread.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavrin::logs {

// 128-bit integers as the compiler offers them (a GNU extension).
__extension__ typedef __int128 I128;
__extension__ typedef unsigned __int128 U128;

// Ordered from most to least severe; a filter lets a record through when its level is at or
// above (more severe than) the filter's level.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level) noexcept;

// The kinds in which a field value reaches a sink; each renders differently.
struct Formatted {  // the message, or a value logged by its display or debug form: plain text
  std::string text;
};
struct ByteString {
  std::vector<std::uint8_t> bytes;
};
struct ErrorValue {  // an error: its display text only
  std::string text;
};
using Value = std::variant<Formatted, std::string, std::int64_t, std::uint64_t, I128, U128, double,
                           bool, ByteString, ErrorValue>;

struct Field {
  std::string_view name;
  Value value;
};

// A field by the natural kind of its value: texts are quoted when rendered, numbers and flags not.
template <typename T>
Field field(std::string_view name, T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {name, Value(std::in_place_type<bool>, value)};
  } else if constexpr (std::is_same_v<D, I128> || std::is_same_v<D, U128>) {
    return {name, Value(std::in_place_type<D>, value)};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {name, Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<D>) {
    return {name, Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {name, Value(std::in_place_type<double>, static_cast<double>(value))};
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return {name, Value(std::in_place_type<std::string>, std::string(std::string_view(value)))};
  } else if constexpr (requires { value.display(); }) {
    return {name, Value(std::in_place_type<ErrorValue>, ErrorValue{std::string(value.display())})};
  } else {
    static_assert(sizeof(D) == 0, "log this value with logs::display or logs::debug");
  }
}

// A value logged by its display form (plain, unquoted text).
template <typename T>
Field display(std::string_view name, const T& value) {
  return {name, Value(std::in_place_type<Formatted>, Formatted{fmt::format("{}", value)})};
}
// A value logged by a debug form the caller has already written.
inline Field debug(std::string_view name, std::string text) {
  return {name, Value(std::in_place_type<Formatted>, Formatted{std::move(text)})};
}
inline Field bytes(std::string_view name, std::span<const std::uint8_t> data) {
  return {name, Value(std::in_place_type<ByteString>, ByteString{{data.begin(), data.end()}})};
}
template <typename E>
Field error(std::string_view name, const E& err) {
  return {name, Value(std::in_place_type<ErrorValue>, ErrorValue{std::string(err.display())})};
}

// One record as sinks see it. The formatted message, when there is one, is the field named
// "message" and comes first.
struct Record {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the writer's thread for every record that passed the filter. Must not throw.
  virtual void on_record(const Record& record) noexcept = 0;
};

// Renders a record's fields into one line: the message alone, every other field as " name=value".
std::string render_fields(std::span<const Field> fields);

// The filter: bare levels and target=level directives, comma-separated ("info",
// "warn,audio=debug"). The most specific target prefix (at "::" boundaries) wins.
class Filter {
 public:
  // "info".
  Filter();
  // Fails (nullopt-like: returns false) on any directive it cannot read; `out` is untouched then.
  static bool parse(std::string_view text, Filter& out);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through: a cheap first test.
  std::uint8_t max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    std::uint8_t level;  // 0: off
  };
  std::vector<Directive> directives_;  // most specific first
  std::uint8_t max_level_ = 0;
};

// The installed filter; "info" until set.
void set_filter(Filter filter);
// Adds or removes a sink; the sinks of start-up stay for the life of the process.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);

// Start-up: the level filter from TAVRIN_LOG (when set and valid, "info" otherwise), a console
// sink on standard output (coloured unless NO_COLOR holds a non-empty value) and the log ring.
// Returns false, changing nothing, when logging was installed before.
bool init_from_env();

// Implementation of the macros.
namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
inline bool may_log(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
// A call site's target, derived once from its file path: src/audio/engine/control.cpp ->
// "audio::engine::control", ice/agent/agent.cpp -> "ice::agent" (a file named like its folder
// stands for the folder).
struct Target {
  explicit Target(const char* file);
  std::string name;
};
void dispatch(Level level, std::string_view target, std::span<const Field> fields) noexcept;

template <typename... F>
void write(Level level, std::string_view target, std::string_view message, F&&... fields) noexcept {
  try {
    const Field all[] = {Field{"message", Value(std::in_place_type<Formatted>, Formatted{std::string(message)})},
                         std::forward<F>(fields)...};
    dispatch(level, target, all);
  } catch (...) {
    // Logging never fails towards the writer.
  }
}
}  // namespace detail

std::string target_from_path(std::string_view path);

}  // namespace tavrin::logs

#define TLOG_AT(level, target, ...)                                                            \
  do {                                                                                         \
    if (::tavrin::logs::detail::may_log(level)) ::tavrin::logs::detail::write(level, target, __VA_ARGS__); \
  } while (0)

#define TLOG(level, ...)                                                                        \
  do {                                                                                          \
    if (::tavrin::logs::detail::may_log(level)) {                                               \
      static const ::tavrin::logs::detail::Target tavrin_log_target_{__FILE__};                 \
      ::tavrin::logs::detail::write(level, tavrin_log_target_.name, __VA_ARGS__);               \
    }                                                                                           \
  } while (0)

#define TLOG_ERROR_AT(target, ...) TLOG_AT(::tavrin::logs::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN_AT(target, ...) TLOG_AT(::tavrin::logs::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO_AT(target, ...) TLOG_AT(::tavrin::logs::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG_AT(target, ...) TLOG_AT(::tavrin::logs::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE_AT(target, ...) TLOG_AT(::tavrin::logs::Level::Trace, target, __VA_ARGS__)

#define TLOG_ERROR(...) TLOG(::tavrin::logs::Level::Error, __VA_ARGS__)
#define TLOG_WARN(...) TLOG(::tavrin::logs::Level::Warn, __VA_ARGS__)
#define TLOG_INFO(...) TLOG(::tavrin::logs::Level::Info, __VA_ARGS__)
#define TLOG_DEBUG(...) TLOG(::tavrin::logs::Level::Debug, __VA_ARGS__)
#define TLOG_TRACE(...) TLOG(::tavrin::logs::Level::Trace, __VA_ARGS__)
