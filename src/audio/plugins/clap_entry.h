#pragma once

// The CLAP binding's process-wide cache of loaded plugin entries, shared by the scan and by
// instance creation. One ClapEntry per library: whoever loads a library that someone already
// holds gets the same entry, so `init` runs once per library for as long as anybody holds it.
// Activation keeps its entries for the life of the process (a permanent reference); a scan drops
// its share when done, and the last share to go calls `deinit` and closes the library.

#include "audio/plugins/clap_abi.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::audio::plugins::clap_host {

class ClapEntry {
 public:
  ~ClapEntry();
  ClapEntry(const ClapEntry&) = delete;
  ClapEntry& operator=(const ClapEntry&) = delete;

  const clap_plugin_entry& entry() const noexcept { return *entry_; }
  // The factory the entry gives for `id`, or null (also when it has no get_factory).
  const void* factory(const char* id) const noexcept;

  struct Private;
  ClapEntry(Private, void* library, const clap_plugin_entry* entry, std::uint64_t generation) noexcept;

 private:
  void* library_;
  const clap_plugin_entry* entry_;
  std::uint64_t generation_;
};

using SharedEntry = std::shared_ptr<ClapEntry>;

// Loads (or reuses) the entry of the library at `path`. The error is the reason alone; callers
// put the path in front of it.
std::expected<SharedEntry, std::string> load_entry(std::string_view path);

}  // namespace tavrin::audio::plugins::clap_host
