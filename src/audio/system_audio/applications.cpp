/*
 * Turns the audio streams reported by PipeWire into the list of applications shown to the user.
 * The listing runs a snapshot on a separate thread; the snapshot fetches the streams, passes a
 * failure on unchanged, and otherwise reduces them to one named entry per application in sorted
 * order. The reduction works only on its argument, so it can be tested without a server.
 */
#include "audio/system_audio/applications.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "audio/pw_enum/own_thread.h"

namespace tavrin::audio::system_audio {

nlohmann::ordered_json to_json(const AudioApplication& app) {
  nlohmann::ordered_json out = {{"bundleId", app.bundle_id}, {"name", app.name}};
  if (app.icon) out["icon"] = *app.icon;
  return out;
}

}  // namespace tavrin::audio::system_audio

namespace tavrin::audio::system_audio::linux_os {

namespace {

// Full Unicode lower case (GLib applies the special-casing table, so "İ" becomes "i̇"). Text that
// is not UTF-8 is lowered in ASCII only.
std::string lower(const std::string& text) {
  // With an explicit length, a NUL byte also fails the check, so the C string returned by GLib
  // cannot cut a name short.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    const std::unique_ptr<gchar, decltype(&g_free)> down(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), g_free);
    return down.get();
  }
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

std::vector<AudioApplication> applications_of(const std::vector<pw_enum::AppStreamNode>& streams) {
  std::vector<AudioApplication> apps;
  std::unordered_set<std::string> seen;
  for (const auto& stream : streams) {
    std::string name;
    if (stream.app_name) {
      // An empty application name is not replaced by the node name.
      if (stream.app_name->empty()) continue;
      name = *stream.app_name;
    } else if (stream.node_name && !stream.node_name->empty()) {
      name = *stream.node_name;
    } else {
      continue;
    }
    std::string bundle_id = stream.binary && !stream.binary->empty() ? *stream.binary : name;
    // insert copies the id, so it can still be moved into the entry below. A later stream with the
    // same id is dropped together with its name.
    if (!seen.insert(bundle_id).second) continue;
    apps.push_back({std::move(bundle_id), std::move(name), std::nullopt});
  }
  std::vector<std::pair<std::string, AudioApplication>> keyed;
  keyed.reserve(apps.size());
  // The key is computed once per entry. lower reads the name before the pair's constructor moves
  // app, as std::move by itself moves nothing.
  for (auto& app : apps) keyed.emplace_back(lower(app.name), std::move(app));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AudioApplication> out;
  out.reserve(keyed.size());
  for (auto& [key, app] : keyed) out.push_back(std::move(app));
  return out;
}

std::expected<std::vector<AudioApplication>, error::AppError> snapshot() {
  auto streams = pw_enum::app_streams();
  if (!streams) return std::unexpected(std::move(streams.error()));
  return applications_of(*streams);
}

std::expected<std::vector<AudioApplication>, error::AppError> list_audio_applications() {
  return pw_enum::on_own_thread("pipewire enumeration", [] { return snapshot(); });
}

}  // namespace tavrin::audio::system_audio::linux_os
