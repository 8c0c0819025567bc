#pragma once

// Finding the installed CLAP and VST3 effect plugins. Nothing is cached between scans; loaded
// libraries are shared with running instances through the CLAP entry cache and the VST3 module
// cache, so a scan never initialises a library twice nor unloads one an instance still uses.

#include "audio/plugins/descriptor.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::plugins {

class PluginBackend {
 public:
  virtual ~PluginBackend() = default;
  virtual PluginFormat format() const = 0;
  virtual std::vector<std::filesystem::path> search_dirs() const = 0;
  virtual std::string_view extension() const = 0;
  virtual std::vector<PluginDescriptor> scan_bundle(const std::filesystem::path& bundle) const = 0;
  // Every bundle under every search directory.
  std::vector<PluginDescriptor> scan() const;
  // Every bundle under `dirs`, in place of the search directories.
  std::vector<PluginDescriptor> scan_dirs(const std::vector<std::filesystem::path>& dirs) const;
};

namespace clap_backend {
class ClapBackend final : public PluginBackend {
 public:
  PluginFormat format() const override { return PluginFormat::Clap; }
  std::vector<std::filesystem::path> search_dirs() const override;
  std::string_view extension() const override { return "clap"; }
  std::vector<PluginDescriptor> scan_bundle(const std::filesystem::path& bundle) const override;
};
}  // namespace clap_backend

namespace vst3_backend {
class Vst3Backend final : public PluginBackend {
 public:
  PluginFormat format() const override { return PluginFormat::Vst3; }
  std::vector<std::filesystem::path> search_dirs() const override;
  std::string_view extension() const override { return "vst3"; }
  std::vector<PluginDescriptor> scan_bundle(const std::filesystem::path& bundle) const override;
};

// The bytes of a fixed-size char array up to the first zero byte, as UTF-8 (lossy).
std::string c_str(const char* chars, std::size_t capacity);
// 32 upper-case hex digits, the bytes in stored order.
std::string format_cid(const char (&cid)[16]);
std::optional<std::array<char, 16>> parse_cid(std::string_view text);
}  // namespace vst3_backend

namespace scan {

// Depth-first walk: an entry whose extension equals `extension` (case-sensitive) is a bundle
// and is not descended; other directories (links followed) are. A directory already on the
// current path (same device and inode) is not entered again, so link cycles end.
void walk(const std::filesystem::path& dir, std::string_view extension,
          const std::function<void(const std::filesystem::path&)>& bundle);

// CLAP descriptors, then VST3 ones.
std::vector<PluginDescriptor> scan_all();

}  // namespace scan

}  // namespace tavrin::audio::plugins
