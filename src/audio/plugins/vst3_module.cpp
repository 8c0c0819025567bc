/*
 * Turns a bundle path or a bare library file into an entered module with its plugin factory.
 * Vst3Module::open first asks a cache for a live module under the path's display form; otherwise
 * it finds the binary, loads it, runs the entry function and fetches the factory, in that order.
 * Failures come back as text that starts with the path. The cache holds only weak references, so
 * the callers' handles decide how long a module lives.
 */
#include "audio/plugins/vst3_module.h"

#include "audio/plugins/text.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <map>
#include <mutex>
#include <vector>

namespace tavrin::audio::plugins::vst3_backend {

namespace fs = std::filesystem;

namespace platform {

std::expected<fs::path, std::string> binary_in(const fs::path& bundle) {
  const fs::path dir = bundle / "Contents" / "x86_64-linux";
  const fs::path stem = bundle.stem();
  std::error_code ec;
  // The stem is empty for a path that ends in a slash; the directory scan below still covers that
  // case.
  if (!stem.empty()) {
    fs::path named = dir / stem;
    // Appended rather than set with replace_extension, which would turn the stem "A.B" of
    // "A.B.vst3" into "A.so".
    named += ".so";
    if (fs::is_regular_file(named, ec)) return named;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".so") found.push_back(it->path());
  }
  if (found.empty()) return std::unexpected(fmt::format("{} holds no loadable binary", dir.string()));
  if (found.size() > 1)
    return std::unexpected(fmt::format("{} holds several binaries and none matches the bundle name", dir.string()));
  return found.front();
}

std::expected<Binary, std::string> Binary::open(const fs::path& path) {
  std::error_code ec;
  fs::path file = path;
  // A path that does not exist also lands here, so its error names the Contents directory inside
  // it.
  if (!fs::is_regular_file(path, ec)) {
    auto found = binary_in(path);
    if (!found) return std::unexpected(found.error());
    file = *found;
  }
  const std::string& native = file.native();
  // dlopen stops at the first NUL and would look for a shorter path than the one given.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("{}: path contains a NUL", text::utf8_lossy(native)));
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // entry points, which modules export under the same names, out of each other's lookups.
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    return std::unexpected(
        fmt::format("{} failed to load: {}", text::utf8_lossy(native), text::utf8_lossy(e ? e : "")));
  }
  return Binary(handle);
}

std::expected<void, std::string> Binary::enter() const {
  auto entry = reinterpret_cast<vst3::ModuleEntryFn>(symbol("ModuleEntry"));
  // A library without ModuleEntry counts as entered.
  if (entry && !entry(handle_)) return std::unexpected(std::string("ModuleEntry refused to initialise the module"));
  return {};
}

void* Binary::symbol(const char* name) const noexcept { return handle_ ? dlsym(handle_, name) : nullptr; }

Binary::~Binary() {
  if (handle_) dlclose(handle_);
}

}  // namespace platform

namespace {

// Held through every open and every teardown, so that no library is entered and exited at once.
std::recursive_mutex& loaded_mutex() {
  // Recursive because a failure late in Vst3Module::open destroys the Module while that thread
  // already holds the lock.
  static std::recursive_mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<Module>>& loaded() {
  static std::map<std::string, std::weak_ptr<Module>> cache;
  return cache;
}

}  // namespace

// The factory's code lives in the library, so it is released first. The binary member is destroyed
// after this body, which puts dlclose last.
Module::~Module() {
  std::lock_guard lock(loaded_mutex());
  if (factory) {
    factory->release();
    factory = nullptr;
  }
  if (auto exit = reinterpret_cast<vst3::ModuleExitFn>(binary.symbol("ModuleExit"))) exit();
}

std::expected<Vst3Module, std::string> Vst3Module::open(const fs::path& path) {
  const std::string key = text::utf8_lossy(path.native());
  std::lock_guard lock(loaded_mutex());
  auto& cache = loaded();
  if (auto it = cache.find(key); it != cache.end())
    if (auto alive = it->second.lock()) return Vst3Module(std::move(alive));

  auto binary = platform::Binary::open(path);
  if (!binary) return std::unexpected(fmt::format("{}: {}", key, binary.error()));
  if (auto entered = binary->enter(); !entered) return std::unexpected(fmt::format("{}: {}", key, entered.error()));

  // From here on an early return destroys the module, so ModuleExit runs to balance the successful
  // enter.
  auto module = std::make_shared<Module>(key, std::move(*binary));
  auto get_factory = reinterpret_cast<vst3::GetPluginFactoryFn>(module->binary.symbol("GetPluginFactory"));
  if (!get_factory) return std::unexpected(fmt::format("{}: exports no GetPluginFactory", key));
  module->factory = get_factory();
  if (!module->factory) return std::unexpected(fmt::format("{}: GetPluginFactory returned nothing", key));
  // Replaces an expired entry for the same key, which a plain insert would leave in place.
  cache.insert_or_assign(key, module);
  return Vst3Module(std::move(module));
}

}  // namespace tavrin::audio::plugins::vst3_backend
