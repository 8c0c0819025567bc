// The scan's child processes: the parent side (spawn, time limit, answers kept by file
// identity) and the child side (the hidden sub-command).

#include "audio/plugins/clap_entry.h"
#include "audio/plugins/plugin_path.h"
#include "audio/plugins/scan.h"
#include "audio/plugins/text.h"
#include "audio/plugins/vst3_module.h"
#include "logs/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

extern char** environ;

namespace tavrin::audio::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "audio::plugins::scan";
// A child's answer larger than this is not an answer.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{4} << 20;
constexpr std::size_t MAX_STDERR_BYTES = std::size_t{64} << 10;
// Bundles scanned at the same time, each in a child of its own: one per core, at most this many.
constexpr std::size_t MAX_SCAN_CHILDREN_AT_ONCE = 4;
// Set in every child's environment. A child never scans with children of its own, so a program
// that does not know the sub-command (and goes on to scan) cannot multiply.
constexpr const char* CHILD_MARK = "TAVRIN_PLUGIN_SCAN_CHILD=1";
constexpr const char* CHILD_MARK_NAME = "TAVRIN_PLUGIN_SCAN_CHILD";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// In a build with AddressSanitizer the child hosts third-party code under it: the sanitizer's
// own reports still end the child with a status, but a bundle that crashes must end it by the
// signal, as in any other build, rather than by the sanitizer's handler (which exits with 1).
std::string child_sanitizer_options() {
  std::string options = "ASAN_OPTIONS=";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0')
    options += std::string(given) + ":";
  options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  return options;
}

// What one child said about one bundle.
struct Answer {
  std::vector<PluginDescriptor> found;
  std::vector<std::string> warnings;
  std::optional<std::string> failure;
};

struct Identity {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

struct Kept {
  Identity identity;
  Answer answer;
};

struct Settings {
  std::mutex mutex;
  std::optional<fs::path> program;
  std::chrono::milliseconds timeout{10000};
  std::map<std::pair<PluginFormat, std::string>, Kept> kept;
};

// Never destroyed: a scan may still run on a pool thread while the process exits.
Settings& SETTINGS() {
  static auto* settings = new Settings;
  return *settings;
}

std::optional<Identity> identify(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uintmax_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<PluginFormat> format_named(std::string_view name) {
  if (name == "clap") return PluginFormat::Clap;
  if (name == "vst3") return PluginFormat::Vst3;
  return std::nullopt;
}

std::optional<PluginDescriptor> descriptor_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  PluginDescriptor d;
  try {
    const auto format = format_named(j.at("format").get<std::string>());
    if (!format) return std::nullopt;
    d.format = *format;
    d.uid = j.at("uid").get<std::string>();
    d.path = j.at("path").get<std::string>();
    d.plugin_id = j.at("pluginId").get<std::string>();
    d.name = j.at("name").get<std::string>();
    d.vendor = j.at("vendor").get<std::string>();
    d.version = j.at("version").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return d;
}

std::optional<Answer> read_answer(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("descriptors") || !j["descriptors"].is_array())
    return std::nullopt;
  Answer answer;
  for (const auto& item : j["descriptors"]) {
    auto d = descriptor_from(item);
    if (!d) return std::nullopt;
    answer.found.push_back(std::move(*d));
  }
  if (j.contains("warnings") && j["warnings"].is_array()) {
    for (const auto& w : j["warnings"])
      if (w.is_string()) answer.warnings.push_back(w.get<std::string>());
  }
  return answer;
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto newline = text.rfind('\n');
  return text::utf8_lossy(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::optional<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Runs one child for one bundle and reads its answer; never longer than `timeout`.
Answer ask_child(const fs::path& program, PluginFormat format, const std::string& shown, const fs::path& load,
                 std::chrono::milliseconds timeout) {
  auto failed = [](std::string text) { return Answer{{}, {}, std::move(text)}; };
  if (std::getenv(CHILD_MARK_NAME) != nullptr) return failed("not scanned: this process is itself a scan's child");
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return failed(fmt::format("could not start its scan: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->second.get(), 2);
  const std::string program_text = program.string();
  const std::string format_text(format_name(format));
  const std::string load_text = load.string();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str()), const_cast<char*>(scan::CHILD_COMMAND.data()),
                          const_cast<char*>(format_text.c_str()),  const_cast<char*>(shown.c_str()),
                          const_cast<char*>(load_text.c_str()),    nullptr};
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (SANITIZED && std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
    env.push_back(*e);
  }
  env.push_back(const_cast<char*>(CHILD_MARK));
  const std::string sanitizer_options = child_sanitizer_options();
  if (SANITIZED) env.push_back(const_cast<char*>(sanitizer_options.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  out->second.reset();
  err->second.reset();
  if (spawned != 0) return failed(fmt::format("could not start its scan: {}", std::strerror(spawned)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer_text;
  std::string error_text;
  bool too_long = false;
  pollfd fds[2] = {{out->first.get(), POLLIN, 0}, {err->first.get(), POLLIN, 0}};
  std::size_t open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& into = i == 0 ? answer_text : error_text;
      const std::size_t cap = i == 0 ? MAX_ANSWER_BYTES : MAX_STDERR_BYTES;
      if (into.size() + static_cast<std::size_t>(n) > cap) {
        too_long = too_long || i == 0;
        continue;
      }
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Both streams closed: the child is ending; it still gets only what is left of its time.
  int status = 0;
  while (!timed_out) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return failed(fmt::format("its scan vanished: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(fmt::format("gave no answer within {} ms; its scan was stopped", timeout.count()));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    return failed(fmt::format("crashed while being scanned (signal {}: {})", sig, name ? name : "unknown"));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    const std::string why = last_line(error_text);
    return failed(why.empty() ? fmt::format("its scan ended with status {}", code)
                              : fmt::format("its scan ended with status {}: {}", code, why));
  }
  auto answer = too_long ? std::nullopt : read_answer(answer_text);
  if (!answer) return failed(fmt::format("its scan gave no readable answer ({})", program_text));
  return std::move(*answer);
}

fs::path child_program() {
  Settings& s = SETTINGS();
  std::lock_guard lock(s.mutex);
  if (s.program) return *s.program;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/proc/self/exe") : self;
}

// Collects the child's warnings and errors for its answer.
class WarningSink final : public logs::Sink {
 public:
  void on_record(const logs::Record& record) noexcept override {
    if (record.level > logs::Level::Warn) return;
    try {
      std::lock_guard lock(mutex_);
      lines_.push_back(logs::render_fields(record.fields));
    } catch (...) {
    }
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

PluginBackend::Report PluginBackend::scan_dirs_report(const std::vector<fs::path>& dirs) const {
  const fs::path program = child_program();
  std::chrono::milliseconds timeout{};
  {
    Settings& s = SETTINGS();
    std::lock_guard lock(s.mutex);
    timeout = s.timeout;
  }
  // Every bundle in walk order, with what is known of it before any child runs.
  struct Bundle {
    std::string shown;
    std::optional<fs::path> load;
    std::optional<std::string> refused;
    std::optional<Identity> identity;
    std::optional<Answer> answer;
  };
  std::vector<Bundle> bundles;
  for (const fs::path& dir : dirs) {
    scan::walk(dir, extension(), [&](const fs::path& bundle) {
      Bundle b{text::utf8_lossy(bundle.native()), {}, {}, {}, {}};
      // What activation would load; a bundle leading out of the folders is not opened.
      if (auto load = plugin_path::confine(format(), bundle.native(), dirs)) {
        b.load = std::move(*load);
        b.identity = identify(*b.load);
      } else {
        b.refused = load.error();
      }
      if (b.identity) {
        Settings& s = SETTINGS();
        std::lock_guard lock(s.mutex);
        if (auto it = s.kept.find(std::pair{format(), b.shown});
            it != s.kept.end() && it->second.identity == *b.identity)
          b.answer = it->second.answer;
      }
      bundles.push_back(std::move(b));
    });
  }

  // The children run a few at a time: each mostly waits for its process to start and its library
  // to load, and one after another a folder of many bundles took most of a minute.
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < bundles.size(); ++i)
    if (bundles[i].load && !bundles[i].answer) asked.push_back(i);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < asked.size();) {
      Bundle& b = bundles[asked[k]];
      b.answer = ask_child(program, format(), b.shown, *b.load, timeout);
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min({asked.size(), cores, MAX_SCAN_CHILDREN_AT_ONCE});
  {
    std::vector<std::jthread> pool;
    try {
      for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers than asked for: this thread and those made share the bundles.
    }
    work();
  }

  Report report;
  for (Bundle& b : bundles) {
    auto fail = [&](std::string text) {
      TLOG_WARN_AT(TARGET, fmt::format("plugin scan: {}: {}", b.shown, text));
      report.failed.push_back({b.shown, std::move(text)});
    };
    if (b.refused) {
      fail(std::move(*b.refused));
      continue;
    }
    if (b.identity) {
      Settings& s = SETTINGS();
      std::lock_guard lock(s.mutex);
      s.kept.insert_or_assign(std::pair{format(), b.shown}, Kept{*b.identity, *b.answer});
    }
    for (const std::string& warning : b.answer->warnings) TLOG_WARN_AT(TARGET, warning);
    if (b.answer->failure) {
      fail(*b.answer->failure);
      continue;
    }
    report.found.insert(report.found.end(), b.answer->found.begin(), b.answer->found.end());
  }
  return report;
}

namespace scan {

void set_child_program(fs::path program) {
  Settings& s = SETTINGS();
  std::lock_guard lock(s.mutex);
  s.program = std::move(program);
}

void set_bundle_timeout(std::chrono::milliseconds timeout) {
  Settings& s = SETTINGS();
  std::lock_guard lock(s.mutex);
  s.timeout = timeout;
}

void clear_cache() {
  Settings& s = SETTINGS();
  std::lock_guard lock(s.mutex);
  s.kept.clear();
}

std::optional<int> run_child_command(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != CHILD_COMMAND) return std::nullopt;
  const auto format = argc == 5 ? format_named(argv[2]) : std::nullopt;
  if (!format) {
    std::fprintf(stderr, "usage: %s %s clap|vst3 BUNDLE LIBRARY\n", argv[0], CHILD_COMMAND.data());
    return 2;
  }
  auto sink = std::make_shared<WarningSink>();
  logs::add_sink(sink);
  const std::string shown = argv[3];
  const fs::path load = argv[4];

  // Held to the end: the answer is written before any of the library's teardown runs, and the
  // process then ends without running it at all.
  std::optional<clap_host::SharedEntry> clap_entry;
  std::optional<vst3_backend::Vst3Module> vst3_module;
  std::vector<PluginDescriptor> found;
  if (*format == PluginFormat::Clap) {
    if (auto entry = clap_host::load_entry(load.native())) clap_entry = std::move(*entry);
    found = clap_backend::ClapBackend().scan_bundle(load);
  } else {
    if (auto module = vst3_backend::Vst3Module::open(load)) vst3_module = std::move(*module);
    found = vst3_backend::Vst3Backend().scan_bundle(load);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["descriptors"] = nlohmann::ordered_json::array();
  for (PluginDescriptor& d : found) {
    // Listed under the bundle as found, as the node's data will name it.
    d.path = shown;
    d.uid = fmt::format("{}:{}:{}", format_name(d.format), shown, d.plugin_id);
    out["descriptors"].push_back(to_json(d));
  }
  std::vector<std::string> warnings = sink->take();
  out["warnings"] = nlohmann::ordered_json::array();
  for (std::string& w : warnings) {
    // The library's own path in a message is the bundle's as the user knows it.
    for (std::size_t at = 0; !load.empty() && (at = w.find(load.string(), at)) != std::string::npos;) {
      w.replace(at, load.string().size(), shown);
      at += shown.size();
    }
    out["warnings"].push_back(std::move(w));
  }
  const std::string text = out.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace scan

}  // namespace tavrin::audio::plugins
