#pragma once

// The update check of the interface: "check_for_updates" asks the feed for a newer release and
// hands a found one to the shell's resource table, where the shell's updater finds it by its id
// to download and install it; "diagnose_update_error" explains a failing check in full.

#include "app/context.h"
#include "net/http_client.h"
#include "updater/updater.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::commands {

// What the update commands take from the application.
struct UpdaterContext {
  app::UpdaterSettings settings;
  std::string current_version;
  // Stores a found release in the shell's resource table; its id. Any thread.
  std::function<std::uint32_t(std::shared_ptr<updater::Release>)> keep;
};

struct UpdateMetadata {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // never passed on: always null
  std::optional<std::string> body;
  nlohmann::json raw_json;
};
nlohmann::ordered_json to_json(const UpdateMetadata& m);

// TLS 1.2 and 1.3 with the compiled-in roots only (never the machine's store), plus `extra_roots`.
net::HttpClientOptions updater_tls_config(const std::vector<std::string>& extra_roots = {});

// The updater of the configuration: its feed, key and TLS settings. The error's display text.
std::expected<updater::Updater, std::string> configured_updater(const UpdaterContext& context);

// The error's display and debug texts, then one block per cause, nearest first.
std::string format_error_chain(const updater::Error& error);

boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>> check_for_updates(
    std::shared_ptr<const UpdaterContext> context);
boost::asio::awaitable<std::string> diagnose_update_error(std::shared_ptr<const UpdaterContext> context);

}  // namespace tavrin::commands
