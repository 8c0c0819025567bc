/*
 * Keeps JSON key-value files in memory and writes them back whole. open() goes through a
 * process-wide registry that hands out one shared object per path, and reads the disk only when no
 * live one exists. Edits touch memory and set the dirty flag; save() takes a copy of the text
 * under the lock, then writes it to a temporary file and renames that over the old one. The two
 * path functions at the end work out where a store file lives.
 */
#include "kvstore/store_file.h"

#include "error/os_error.h"
#include "json/parse.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace tavrin::kvstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_DATA_FOLDER =
    "no private data folder (set HOME, XDG_DATA_HOME or a private XDG_RUNTIME_DIR)";

std::string failure(std::string_view step, const fs::path& file, int err) {
  return fmt::format("{} {}: {}", step, file.string(), tavrin::error::os_error_text(err));
}

// write() may take only part of the data, so the rest is sent again until nothing is left; a
// signal that interrupts it is no failure. On false, errno is left for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file's object; an absent file is an empty one.
std::expected<json::Value, std::string> read_object(const fs::path& file) {
  json::Value data = json::Value::object();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return data;
    return std::unexpected(failure("cannot open", file, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(failure("cannot read", file, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::parse(text);
  // Text that does not parse, or parses to something like an array, leaves the empty object in
  // place and is not reported as an error.
  if (parsed && parsed->is_object()) data = std::move(*parsed);
  return data;
}

struct OpenStores {
  std::mutex mutex;
  // Weak, so the registry does not keep a store alive: once the last holder lets go, the next
  // open() reads the file again.
  std::map<fs::path, std::weak_ptr<StoreFile>> by_path;  // guarded by mutex
};

OpenStores& open_stores() {
  static OpenStores* stores = new OpenStores;  // used until the process ends
  return *stores;
}

}  // namespace

std::expected<std::shared_ptr<StoreFile>, std::string> StoreFile::open(fs::path file) {
  if (file.empty()) return std::unexpected(std::string(NO_DATA_FOLDER));
  // Gives different spellings one map key: "/d/./a.json" and "/d/x/../a.json" both become
  // "/d/a.json".
  file = fs::absolute(file).lexically_normal();
  OpenStores& stores = open_stores();
  // Held through the disk read as well, so two threads that open the same new path cannot each
  // build a store.
  std::lock_guard lock(stores.mutex);
  if (auto it = stores.by_path.find(file); it != stores.by_path.end()) {
    if (auto held = it->second.lock()) return held;
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(failure("cannot create the folder of", file, ec.value()));
  auto data = read_object(file);
  if (!data) return std::unexpected(data.error());
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<StoreFile> store(new StoreFile(file, std::move(*data)));
  stores.by_path[file] = store;
  return store;
}

std::optional<json::Value> StoreFile::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool StoreFile::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.find(key) != data_.end();
}

void StoreFile::set(const std::string& key, json::Value value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
  dirty_ = true;
}

bool StoreFile::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  dirty_ = true;
  return true;
}

void StoreFile::clear() {
  std::lock_guard lock(mutex_);
  data_ = json::Value::object();
  dirty_ = true;
}

void StoreFile::replace(json::Value object) {
  std::lock_guard lock(mutex_);
  // Anything but an object becomes an empty one, because the key lookups and the saved file rely
  // on data_ being an object.
  data_ = object.is_object() ? std::move(object) : json::Value::object();
  dirty_ = true;
}

json::Value StoreFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::size_t StoreFile::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

bool StoreFile::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

std::expected<void, std::string> StoreFile::reload() {
  auto data = read_object(file_);
  // A failed read returns before the lock is taken, leaving the keys and the dirty flag as they
  // were.
  if (!data) return std::unexpected(data.error());
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  dirty_ = false;
  return {};
}

std::expected<void, std::string> StoreFile::save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 in a string is written as the replacement character; the default handler would
    // throw here.
    text = data_.dump(2, ' ', false, json::Value::error_handler_t::replace);
    // Cleared together with the copy, before the slow disk work runs unlocked. A set() during the
    // write marks the store dirty again, and a successful save leaves that mark alone.
    dirty_ = false;
  }
  const auto failed = [this](std::string why) {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    return std::unexpected(std::move(why));
  };
  text.push_back('\n');
  // In the same folder as the target, because rename() replaces a file atomically only within one
  // file system.
  std::string tmp = file_.string() + ".XXXXXX";
  // mkstemp makes the file with mode 0600; fchmod keeps it so whatever the umask did.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failed(failure("cannot write", file_, errno));
  int err = 0;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content. EIO stands in when a step fails without setting errno, such as a write of
  // zero bytes.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed(failure("cannot write", file_, err));
  }
  // Syncing the folder makes the rename itself last through a crash. Its result is not checked:
  // the new file is already in place by then.
  const int dfd = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fs::path app_data_dir(std::string_view app_id) {
  fs::path base;
  // A relative XDG_DATA_HOME is skipped as if unset, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    // Only a folder of our own that nobody else can enter: never a shared, guessable one.
    struct stat st {};
    // The mask 077 covers the group and other bits: mode 0700 passes, 0750 does not.
    if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return {};
    }
    base = runtime;
  } else {
    return {};
  }
  return base / std::string(app_id);
}

std::expected<fs::path, std::string> path_inside(const fs::path& dir, std::string_view name) {
  if (dir.empty()) return std::unexpected(std::string(NO_DATA_FOLDER));
  if (name.empty()) return std::unexpected(std::string("store path is empty"));
  const fs::path relative(name);
  if (relative.is_absolute()) {
    return std::unexpected(
        fmt::format("store path {} is absolute: stores are named relative to the application data folder", name));
  }
  // Compares whole components, so "a..b" is accepted, while "a/../b" is refused even though it
  // would normalise to a path inside the folder.
  for (const fs::path& part : relative) {
    if (part == "..") {
      return std::unexpected(fmt::format("store path {} leaves the application data folder (\"..\")", name));
    }
  }
  return (dir / relative).lexically_normal();
}

}  // namespace tavrin::kvstore
