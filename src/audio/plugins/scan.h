#pragma once

// Finding the installed CLAP and VST3 effect plugins. A plugin's library runs code as it loads,
// and a damaged or hostile one can crash or hang there: every bundle is therefore opened in a
// short-lived child process (this same program, run with CHILD_COMMAND) under a time limit, and
// nothing of it is loaded into this process. A bundle whose child crashes, fails or runs out of
// time is reported as failed and the others are still listed. Answers are kept per bundle path,
// by the size and modification time of the file that gets loaded, so a later scan opens only
// what changed. Only bundles that resolve inside the folders being scanned are opened at all.

#include "audio/plugins/descriptor.h"

#include <array>
#include <chrono>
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
  // Opens one bundle in this process (the child's work).
  virtual std::vector<PluginDescriptor> scan_bundle(const std::filesystem::path& bundle) const = 0;
  // Every bundle under every search directory.
  std::vector<PluginDescriptor> scan() const;
  // Every bundle under `dirs`, in place of the search directories.
  std::vector<PluginDescriptor> scan_dirs(const std::vector<std::filesystem::path>& dirs) const;

  struct Failure {
    std::string path;  // the bundle as found
    std::string text;  // why it is not listed
    bool operator==(const Failure&) const = default;
  };
  struct Report {
    std::vector<PluginDescriptor> found;
    std::vector<Failure> failed;
  };
  // scan_dirs with the failed bundles too (each also logged as a warning).
  Report scan_dirs_report(const std::vector<std::filesystem::path>& dirs) const;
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
PluginBackend::Report scan_all_report();

// The hidden sub-command a scan runs its children with:
//   {program} --scan-plugin-bundle {clap|vst3} {bundle as found} {library to load}
// It prints the bundle's descriptors and warnings as one JSON object on standard output.
inline constexpr std::string_view CHILD_COMMAND = "--scan-plugin-bundle";

// Every program that scans calls this first thing in main: for the hidden sub-command it does
// the child's work and returns the exit status (the caller returns it at once); otherwise none.
std::optional<int> run_child_command(int argc, char** argv);

// The program children run: this process's own executable unless set (tests point it at a
// program whose main calls run_child_command).
void set_child_program(std::filesystem::path program);
// How long one bundle may take before its child is killed; 10 s unless set.
void set_bundle_timeout(std::chrono::milliseconds timeout);
// Forgets every kept answer.
void clear_cache();

}  // namespace scan

}  // namespace tavrin::audio::plugins
