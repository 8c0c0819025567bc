#include "auth/session_store.h"

#include "error/os_error.h"
#include "json/parse.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::auth {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view step, const fs::path& file, int err) {
  return fmt::format("session store: {} {}: {}", step, file.string(), tavrin::error::os_error_text(err));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path SessionStore::default_path(std::string_view app_id) {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::temp_directory_path();
  }
  return base / std::string(app_id) / "tavrin-auth.json";
}

std::expected<std::shared_ptr<SessionStore>, std::string> SessionStore::open(fs::path file) {
  std::error_code ec;
  const fs::path dir = file.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(failure("cannot create the folder of", file, ec.value()));
  }
  json::Value data = json::Value::object();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return std::unexpected(failure("cannot open", file, errno));
  } else {
    std::string text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(failure("cannot read", file, err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto parsed = json::parse(text);
    if (parsed && parsed->is_object()) data = std::move(*parsed);
  }
  return std::shared_ptr<SessionStore>(new SessionStore(std::move(file), std::move(data)));
}

std::optional<json::Value> SessionStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void SessionStore::set(const std::string& key, json::Value value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
}

void SessionStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
}

std::expected<void, std::string> SessionStore::save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2, ' ', false, json::Value::error_handler_t::replace);
  }
  text.push_back('\n');
  std::string tmp = file_.string() + ".XXXXXX";
  // mkstemp makes the file with mode 0600; fchmod keeps it so whatever the umask did.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(failure("cannot write", file_, errno));
  int err = 0;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure("cannot write", file_, err));
  }
  const fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tavrin::auth
