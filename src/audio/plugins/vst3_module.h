#pragma once

// Loading VST3 modules: the shared library inside a ".vst3" bundle (or a bare library file),
// entered once and shared by the scan and by plugin instances through a process-wide cache of
// weak references. The last holder to let go tears the module down: factory release, then
// ModuleExit, then closing the library.

#include "audio/plugins/vst3_abi.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace tavrin::audio::plugins::vst3_backend {

namespace platform {

// One library opened by the dynamic loader; closed when dropped.
class Binary {
 public:
  static std::expected<Binary, std::string> open(const std::filesystem::path& path);
  // Calls ModuleEntry with the library handle when the library exports it.
  std::expected<void, std::string> enter() const;
  void* symbol(const char* name) const noexcept;

  Binary(Binary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Binary& operator=(Binary&&) = delete;
  ~Binary();

 private:
  explicit Binary(void* handle) noexcept : handle_(handle) {}
  void* handle_;
};

// The library file of a bundle directory: Contents/x86_64-linux/<stem>.so, else the one .so there.
std::expected<std::filesystem::path, std::string> binary_in(const std::filesystem::path& bundle);

}  // namespace platform

struct Module {
  std::string path;  // the bundle path as given, in display form
  vst3::IPluginFactory* factory = nullptr;
  platform::Binary binary;

  Module(std::string p, platform::Binary b) : path(std::move(p)), binary(std::move(b)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();
};

class Vst3Module {
 public:
  static std::expected<Vst3Module, std::string> open(const std::filesystem::path& path);

  Module& operator*() const noexcept { return *module_; }
  Module* operator->() const noexcept { return module_.get(); }
  long holders() const noexcept { return module_.use_count(); }

 private:
  explicit Vst3Module(std::shared_ptr<Module> m) : module_(std::move(m)) {}
  std::shared_ptr<Module> module_;
};

}  // namespace tavrin::audio::plugins::vst3_backend
