#pragma once

// The session store file ("tavrin-auth.json"): one JSON object of keys, held in memory and
// written on save(). Saving writes a fresh file beside the old one with mode 0600 (it holds the
// user's name and e-mail) and renames it over, so a crash never leaves half a file.
// Thread-safe: every call takes the store's own short lock.

#include "json/value.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::auth {

class SessionStore {
 public:
  // Reads the file when it exists. Fails when its folder cannot be made or the file cannot be
  // read; a file whose content is not a JSON object counts as empty (the next save replaces it).
  static std::expected<std::shared_ptr<SessionStore>, std::string> open(std::filesystem::path file);

  // "$XDG_DATA_HOME/{app_id}/tavrin-auth.json" (~/.local/share without XDG_DATA_HOME).
  static std::filesystem::path default_path(std::string_view app_id);

  std::optional<json::Value> get(std::string_view key) const;
  void set(const std::string& key, json::Value value);
  void remove(std::string_view key);
  std::expected<void, std::string> save();

  const std::filesystem::path& path() const noexcept { return file_; }

 private:
  SessionStore(std::filesystem::path file, json::Value data) : file_(std::move(file)), data_(std::move(data)) {}
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  json::Value data_;  // an object; guarded by mutex_
};

}  // namespace tavrin::auth
