/*
 * Walks folders for plugin bundles, names the folders each format is searched in, and reads effect
 * descriptors out of a loaded library. The scan entry points here all end in scan_dirs_report,
 * which uses the walk and gets its answers from child processes. Each child calls the scan_bundle
 * of its format, which opens the library, skips classes not marked as effects and copies the rest
 * into descriptors.
 */
#include "audio/plugins/scan.h"

#include "audio/plugins/clap_abi.h"
#include "audio/plugins/clap_entry.h"
#include "audio/plugins/text.h"
#include "audio/plugins/vst3_abi.h"
#include "audio/plugins/vst3_module.h"
#include "logs/log.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavrin::audio::plugins {

namespace fs = std::filesystem;

std::vector<PluginDescriptor> PluginBackend::scan() const { return scan_dirs(search_dirs()); }

std::vector<PluginDescriptor> PluginBackend::scan_dirs(const std::vector<fs::path>& dirs) const {
  return scan_dirs_report(dirs).found;
}

namespace scan {
namespace {

using DirId = std::pair<dev_t, ino_t>;

// on_path holds only the folders between the starting point and this one, because each call
// removes its own entry on the way out. A link back to a parent therefore ends the descent, while
// a folder reached through two separate links is walked twice. A folder that cannot be examined or
// opened yields nothing and raises no error.
void walk_at(const fs::path& dir, std::string_view extension, const std::function<void(const fs::path&)>& bundle,
             std::vector<DirId>& on_path) {
  // stat follows links, so a link carries the identity of its target; without that a cycle would
  // not be recognised.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return;
  const DirId id{st.st_dev, st.st_ino};
  for (const DirId& seen : on_path)
    if (seen == id) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  on_path.push_back(id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = dir / it->path().filename();
    const std::string name = path.filename().native();
    // The match is by name alone, for files and folders alike. A leading dot does not start an
    // extension: "a.b.clap" has "clap", but a folder named ".clap" has none and is walked like any
    // other.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      const std::string_view ext = std::string_view(name).substr(dot + 1);
      if (text::utf8_strict(ext) && ext == extension) {
        bundle(path);
        continue;
      }
    }
    // A separate error code keeps a failure on one entry, such as a dangling link, apart from the
    // iterator's own; that entry is just skipped.
    std::error_code dir_ec;
    if (fs::is_directory(path, dir_ec)) walk_at(path, extension, bundle, on_path);
  }
  on_path.pop_back();
}

}  // namespace

void walk(const fs::path& dir, std::string_view extension, const std::function<void(const fs::path&)>& bundle) {
  std::vector<DirId> on_path;
  walk_at(dir, extension, bundle, on_path);
}

std::vector<PluginDescriptor> scan_all() { return scan_all_report().found; }

PluginBackend::Report scan_all_report() {
  const clap_backend::ClapBackend clap;
  const vst3_backend::Vst3Backend vst3;
  PluginBackend::Report all = clap.scan_dirs_report(clap.search_dirs());
  PluginBackend::Report more = vst3.scan_dirs_report(vst3.search_dirs());
  all.found.insert(all.found.end(), std::make_move_iterator(more.found.begin()),
                   std::make_move_iterator(more.found.end()));
  all.failed.insert(all.failed.end(), std::make_move_iterator(more.failed.begin()),
                    std::make_move_iterator(more.failed.end()));
  return all;
}

}  // namespace scan

namespace clap_backend {

constexpr std::string_view TARGET = "audio::plugins::clap_backend";

// CLAP_PATH entries come before the fixed folders, in the order given: "/a:/b" yields /a, then /b.
// An empty entry becomes an empty path, which the walk passes over because stat fails on it, as it
// does for folders that do not exist.
std::vector<fs::path> ClapBackend::search_dirs() const {
  std::vector<fs::path> dirs;
  if (const char* clap_path = std::getenv("CLAP_PATH")) {
    std::string_view rest(clap_path);
    while (true) {
      const auto colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.emplace_back("/usr/lib/clap");
  dirs.emplace_back("/usr/local/lib/clap");
  if (const char* home = std::getenv("HOME")) dirs.push_back(fs::path(home) / ".clap");
  return dirs;
}

// A library that fails to load gives a warning and an empty list. The factory's texts belong to
// the library, so they are copied into the descriptors while `entry` still holds it.
std::vector<PluginDescriptor> ClapBackend::scan_bundle(const fs::path& bundle) const {
  const std::string path_text = text::utf8_lossy(bundle.native());
  auto entry = clap_host::load_entry(bundle.native());
  if (!entry) {
    TLOG_WARN_AT(TARGET, fmt::format("clap: failed to load {}: {}", path_text, entry.error()));
    return {};
  }
  const auto* factory = static_cast<const clap_plugin_factory*>((*entry)->factory(CLAP_PLUGIN_FACTORY_ID));
  if (!factory) return {};
  std::vector<PluginDescriptor> found;
  const std::uint32_t count = factory->get_plugin_count ? factory->get_plugin_count(factory) : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!factory->get_plugin_descriptor) break;
    const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, i);
    // The uid and plugin_id are built from the id, so a plugin without one in valid UTF-8 cannot
    // be listed.
    if (!d || !d->id) continue;
    auto id = text::utf8_strict(d->id);
    if (!id) continue;
    bool effect = false;
    // The feature list ends at a null pointer; a plugin with no list at all does not count as an
    // effect.
    for (const char* const* f = d->features; f && *f; ++f)
      if (std::strcmp(*f, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT) == 0) effect = true;
    if (!effect) continue;
    auto optional_text = [](const char* s) { return s ? text::utf8_strict(s) : std::nullopt; };
    PluginDescriptor out;
    out.uid = fmt::format("clap:{}:{}", path_text, *id);
    out.format = PluginFormat::Clap;
    out.path = path_text;
    out.name = optional_text(d->name).value_or(*id);
    out.vendor = optional_text(d->vendor).value_or("");
    out.version = optional_text(d->version).value_or("");
    // Moved last, because the uid and the fallback for the name read the id above.
    out.plugin_id = std::move(*id);
    found.push_back(std::move(out));
  }
  return found;
}

}  // namespace clap_backend

namespace vst3_backend {

constexpr std::string_view TARGET = "audio::plugins::vst3_backend";

// A field that fills its whole capacity has no zero byte; the search stops at `capacity` and the
// field is taken entire.
std::string c_str(const char* chars, std::size_t capacity) {
  const auto* end = static_cast<const char*>(std::memchr(chars, 0, capacity));
  return text::utf8_lossy(std::string_view(chars, end ? static_cast<std::size_t>(end - chars) : capacity));
}

std::string format_cid(const char (&cid)[16]) {
  std::string out;
  for (char c : cid) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  return out;
}

// Reverses format_cid and also accepts lower-case digits: "A7" becomes 10 * 16 + 7, the byte 0xA7.
// A length other than 32 or a character that is not a hex digit gives none.
std::optional<std::array<char, 16>> parse_cid(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<char, 16> cid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    cid[i] = static_cast<char>(hi * 16 + lo);
  }
  return cid;
}

// Folders that are missing or cannot be examined are left out, so the list may be empty.
std::vector<fs::path> Vst3Backend::search_dirs() const {
  std::vector<fs::path> candidates;
  if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / ".vst3");
  candidates.emplace_back("/usr/lib/vst3");
  candidates.emplace_back("/usr/local/lib/vst3");
  std::vector<fs::path> dirs;
  for (fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    if (!dirs.empty() && dirs.back() == c) continue;
    dirs.push_back(std::move(c));
  }
  return dirs;
}

std::vector<PluginDescriptor> Vst3Backend::scan_bundle(const fs::path& bundle) const {
  auto module = Vst3Module::open(bundle);
  if (!module) {
    TLOG_WARN_AT(TARGET, fmt::format("vst3: {}", module.error()));
    return {};
  }
  vst3::IPluginFactory* factory = (*module)->factory;
  vst3::IPluginFactory2* factory2 = nullptr;
  void* obj = nullptr;
  // A successful query hands over a reference of its own, which is released after the loop, while
  // the module is still open.
  if (factory->queryInterface(vst3::IPluginFactory2::iid.bytes, &obj) == vst3::kResultOk && obj)
    factory2 = static_cast<vst3::IPluginFactory2*>(obj);

  std::string factory_vendor;
  vst3::PFactoryInfo info{};
  if (factory->getFactoryInfo(&info) == vst3::kResultOk) factory_vendor = c_str(info.vendor, sizeof info.vendor);

  std::vector<PluginDescriptor> found;
  const std::int32_t count = factory->countClasses();
  // Only the second factory interface reports subcategories, so without it no class can be
  // recognised as an effect and the list stays empty.
  for (std::int32_t i = 0; factory2 && i < count; ++i) {
    vst3::PClassInfo ci{};
    if (factory->getClassInfo(i, &ci) != vst3::kResultOk) continue;
    // One factory can also offer other kinds of class, such as edit controllers, which are not
    // plugins to list.
    if (c_str(ci.category, sizeof ci.category) != vst3::kVstAudioEffectClass) continue;
    vst3::PClassInfo2 ci2{};
    if (factory2->getClassInfo2(i, &ci2) != vst3::kResultOk) continue;
    const std::string subs = c_str(ci2.subCategories, sizeof ci2.subCategories);
    bool fx = false;
    // Subcategories are separated by bars and compared whole: "Fx|Delay" and "Delay|Fx" both count
    // as effects, "FxTools" does not.
    for (std::string_view rest = subs;;) {
      const auto bar = rest.find('|');
      if (rest.substr(0, bar) == "Fx") fx = true;
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (!fx) continue;
    PluginDescriptor out;
    out.plugin_id = format_cid(ci.cid);
    out.uid = fmt::format("vst3:{}:{}", (*module)->path, out.plugin_id);
    out.format = PluginFormat::Vst3;
    out.path = (*module)->path;
    out.name = c_str(ci.name, sizeof ci.name);
    out.vendor = c_str(ci2.vendor, sizeof ci2.vendor);
    // A class that names no vendor takes the factory's, which is empty if the factory gave no
    // information.
    if (out.vendor.empty()) out.vendor = factory_vendor;
    out.version = c_str(ci2.version, sizeof ci2.version);
    found.push_back(std::move(out));
  }
  if (factory2) factory2->release();
  return found;
}

}  // namespace vst3_backend

}  // namespace tavrin::audio::plugins
