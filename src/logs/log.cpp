/*
 * Routes log records from the writing threads to the registered sinks. One process-wide dispatcher
 * holds the filter and the sink list under a shared mutex: dispatch takes it shared, while changes
 * to the filter or the sinks take it exclusively. An atomic copy of the filter's most verbose
 * level lets the macros skip hopeless records without locking; dispatch then applies the full
 * filter by target. The rest parses filter text, derives targets from source paths and performs
 * the one-time start-up.
 */
#include "logs/log.h"

#include "json/escape.h"
#include "json/shortest_float.h"
#include "logs/console_sink.h"
#include "logs/ring.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tavrin::logs {

namespace {

struct Dispatcher {
  std::shared_mutex mutex;  // guards filter and sinks
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  bool installed = false;
};

// Never destroyed: threads that are never joined (the "audio" control thread among them) may
// still log while the process exits and its statics are torn down.
Dispatcher& dispatcher() {
  static Dispatcher* const d = new Dispatcher;
  return *d;
}

std::optional<std::uint8_t> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "audio" matches "audio" and "audio::engine" but not "audiox"; the empty prefix matches every
// target.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter::Filter() : directives_{{"", 3}}, max_level_(3) {}

bool Filter::parse(std::string_view text, Filter& out) {
  Filter f;
  f.directives_.clear();
  text = trim(text);
  if (text.empty()) return false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts are skipped, so "warn,,audio=debug" is accepted, but "," alone leaves no
    // directive and fails after the loop.
    if (part.empty()) continue;
    Directive d;
    // Split at the first '=': "a=b=info" gives the level text "b=info" and fails. Without '=',
    // level names are tried before targets, so "debug" sets the default level and cannot name a
    // target.
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      auto target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return false;
      d = {std::string(target), *level};
    } else if (auto level = parse_level(part)) {
      d = {"", *level};
    } else if (valid_target(part)) {
      d = {std::string(part), 5};  // a bare target enables everything under it
    } else {
      return false;
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& x) { return x.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  if (f.directives_.empty()) return false;
  // enabled() takes the first match, so longer targets must come first. Prefixes that match the
  // same target are nested, which makes the longest the most specific; the empty default sorts
  // last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.max_level_ = 0;
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  out = std::move(f);
  return true;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // The first match decides even when it refuses: with "info,audio=off" an audio error is stopped
  // and never falls back to "info". With "audio=debug" alone, other targets match nothing and are
  // off.
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return static_cast<std::uint8_t>(level) <= d.level;
  }
  return false;
}

namespace detail {

std::atomic<std::uint8_t> g_max_level{3};

Target::Target(const char* file) : name(target_from_path(file)) {}

void dispatch(Level level, std::string_view target, std::span<const Field> fields) noexcept {
  auto& d = dispatcher();
  // Held shared while the sinks run, so several threads can be inside one sink at once and each
  // sink guards its own state. A sink must not change the filter or the sink list from on_record:
  // that needs this mutex exclusively.
  std::shared_lock lock(d.mutex);
  if (!d.filter.enabled(level, target)) return;
  const Record record{level, target, fields, std::chrono::system_clock::now()};
  for (const auto& sink : d.sinks) sink->on_record(record);
}

}  // namespace detail

std::string target_from_path(std::string_view path) {
  for (std::string_view root : {"src/", "tools/", "tests/", "bench/", "ice/", "turn/", "app/"}) {
    if (auto at = path.rfind(root); at != std::string_view::npos && (at == 0 || path[at - 1] == '/')) {
      // "src/" is cut off but the other roots stay in the target: "/abs/tree/src/logs/ring.cpp"
      // becomes "logs/ring.cpp", while "ice/agent.cpp" is kept whole.
      if (root != "src/") path = path.substr(at);
      else path = path.substr(at + root.size());
      break;
    }
  }
  // Only a dot in the last path component starts an extension; one in a folder name is left alone.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    path = path.substr(0, dot);
  }
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  if (parts.size() >= 2 && parts[parts.size() - 1] == parts[parts.size() - 2]) parts.pop_back();
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += "::";
    out += p;
  }
  return out;
}

void set_filter(Filter filter) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  // Stored before the move empties the filter, and under the lock so that two callers cannot leave
  // the level of one beside the directives of the other.
  detail::g_max_level.store(filter.max_level(), std::memory_order_relaxed);
  d.filter = std::move(filter);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  d.sinks.push_back(std::move(sink));
}

void remove_sink(const Sink* sink) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  // The exclusive lock waits for running dispatches, so once this returns the dispatcher no longer
  // calls the sink.
  std::erase_if(d.sinks, [&](const std::shared_ptr<Sink>& s) { return s.get() == sink; });
}

bool init_from_env() { return init_from_env(stdout); }

bool init_from_env(std::FILE* console) {
  {
    // The flag is claimed in a scope of its own, because set_filter and add_sink lock the same
    // non-recursive mutex. Of two concurrent callers, only one goes on.
    auto& d = dispatcher();
    std::unique_lock lock(d.mutex);
    if (d.installed) return false;
    d.installed = true;
  }
  Filter filter;
  // The result can be ignored: a failed parse leaves the default "info" in place.
  if (const char* env = std::getenv("TAVRIN_LOG")) Filter::parse(env, filter);
  set_filter(std::move(filter));
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  add_sink(std::make_shared<ConsoleSink>(console, colour));
  add_sink(std::make_shared<RingLayer>());
  return true;
}

}  // namespace tavrin::logs
