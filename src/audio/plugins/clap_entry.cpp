#include "audio/plugins/clap_entry.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace tavrin::audio::plugins::clap_host {

struct ClapEntry::Private {};

namespace {

std::mutex cache_mutex;
// Keyed by the entry object, so that one library reached through two paths (a link, say) is
// still initialised once. A record outlives its holder until the holder's destructor has taken
// the lock: a load in between takes the still-initialised library over under a new generation,
// and the old holder then only closes its handle.
struct Record {
  std::weak_ptr<ClapEntry> holder;
  std::uint64_t generation = 0;
};
std::uint64_t last_generation = 0;
std::map<const clap_plugin_entry*, Record>& cache() {
  static std::map<const clap_plugin_entry*, Record> entries;
  return entries;
}

std::string loader_error() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string();
}

std::string version_text(clap_version v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.revision); }

}  // namespace

ClapEntry::ClapEntry(Private, void* library, const clap_plugin_entry* entry, std::uint64_t generation) noexcept
    : library_(library), entry_(entry), generation_(generation) {}

ClapEntry::~ClapEntry() {
  std::lock_guard lock(cache_mutex);
  auto& entries = cache();
  if (auto it = entries.find(entry_); it != entries.end() && it->second.generation == generation_) {
    if (entry_->deinit) entry_->deinit();
    entries.erase(it);
  }
  dlclose(library_);
}

const void* ClapEntry::factory(const char* id) const noexcept {
  return entry_->get_factory ? entry_->get_factory(id) : nullptr;
}

std::expected<SharedEntry, std::string> load_entry(std::string_view path) {
  if (const auto nul = path.find('\0'); nul != std::string_view::npos)
    return std::unexpected(
        fmt::format("Invalid plugin descriptor path: nul byte found in provided data at position: {}", nul));
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(ec.message());

  void* library = dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) return std::unexpected(fmt::format("Failed to load plugin descriptor library: {}", loader_error()));
  dlerror();
  void* symbol = dlsym(library, "clap_entry");
  if (!symbol) {
    // No error from the loader: the symbol is there, and its address is null.
    std::string why = loader_error();
    dlclose(library);
    if (why.empty()) return std::unexpected(std::string("Plugin entry pointer is null"));
    return std::unexpected(fmt::format("Failed to load plugin descriptor library: {}", why));
  }
  const auto* entry = static_cast<const clap_plugin_entry*>(symbol);

  std::lock_guard lock(cache_mutex);
  auto& entries = cache();
  if (auto it = entries.find(entry); it != entries.end()) {
    if (SharedEntry held = it->second.holder.lock()) {
      dlclose(library);  // the holder's handle keeps the library mapped
      return held;
    }
    auto taken_over = std::make_shared<ClapEntry>(ClapEntry::Private{}, library, entry, ++last_generation);
    it->second = Record{taken_over, last_generation};
    return taken_over;
  }
  if (!clap_version_is_compatible(entry->clap_version) || !entry->init) {
    // The entry lives in the library: read it before closing.
    std::string why = fmt::format("Incompatible CLAP version: plugin is v{}, host is v{}",
                                  version_text(entry->clap_version), version_text(CLAP_VERSION));
    dlclose(library);
    return std::unexpected(std::move(why));
  }
  const std::string given(path);
  if (!entry->init(given.c_str())) {
    dlclose(library);
    return std::unexpected(std::string("Plugin entry initialization failed"));
  }
  auto shared = std::make_shared<ClapEntry>(ClapEntry::Private{}, library, entry, ++last_generation);
  entries[entry] = Record{shared, last_generation};
  return shared;
}

}  // namespace tavrin::audio::plugins::clap_host
