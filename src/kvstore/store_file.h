#pragma once

// Key-value store files: one JSON object of keys per file, held in memory and written on save().
// Saving writes a fresh file beside the old one with mode 0600 (a store may hold the user's name
// and e-mail), flushes it to disk and renames it over, so a crash never leaves half a file.
//
// A file has one store per process: open() of a path already open hands out the same object, so
// the shell's page stores and native users of the same file (the sign-in session) never overwrite
// each other's keys. Thread-safe: every call takes the store's own short lock.

#include "json/value.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::kvstore {

class StoreFile {
 public:
  // The store of `file`, read from disk when no one holds it open yet. Fails for an empty path,
  // when its folder cannot be made or the file cannot be read; a file whose content is not a JSON object counts
  // as empty (the next save replaces it).
  static std::expected<std::shared_ptr<StoreFile>, std::string> open(std::filesystem::path file);

  std::optional<json::Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(const std::string& key, json::Value value);
  // Whether the key was there.
  bool remove(std::string_view key);
  void clear();
  // Replaces every key at once.
  void replace(json::Value object);
  // The whole object, a copy.
  json::Value snapshot() const;
  std::size_t size() const;
  // Changed since it was last read or saved.
  bool dirty() const;

  // Reads the file again, dropping unsaved changes; a missing file empties the store.
  std::expected<void, std::string> reload();
  std::expected<void, std::string> save();

  const std::filesystem::path& path() const noexcept { return file_; }

 private:
  StoreFile(std::filesystem::path file, json::Value data) : file_(std::move(file)), data_(std::move(data)) {}
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  json::Value data_;    // an object; guarded by mutex_
  bool dirty_ = false;  // guarded by mutex_
};

// The application's data folder: "$XDG_DATA_HOME/{app_id}" (~/.local/share without XDG_DATA_HOME,
// then $XDG_RUNTIME_DIR when it is ours and private). Empty when there is no such folder: opening
// a store in it then fails rather than fall back to a shared one.
std::filesystem::path app_data_dir(std::string_view app_id);

// `name` inside `dir`. Refuses an empty `dir` (no data folder), with a text that says why, an empty name, an absolute
// one and one with a ".." part: a page names its stores, and they stay in the data folder.
std::expected<std::filesystem::path, std::string> path_inside(const std::filesystem::path& dir, std::string_view name);

}  // namespace tavrin::kvstore
