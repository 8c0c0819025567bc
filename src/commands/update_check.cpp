/*
 * Builds an updater from the application's settings, asks the feed for a newer release and reports
 * the outcome. `configured_updater` is the common first step of the check and the diagnosis, so
 * both use the same roots, key and limits. The check stores a found release through `keep` and
 * returns its id with the metadata; the diagnosis runs a fresh check of its own, stores nothing
 * and returns text whatever happens.
 */
#include "commands/update_check.h"

#include "logs/log.h"
#include "updater/roots.h"

#include <fmt/format.h>

namespace tavrin::commands {

namespace {

// Packages are read whole before their signature is checked.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{1} << 30;

}  // namespace

nlohmann::ordered_json to_json(const UpdateMetadata& m) {
  nlohmann::ordered_json out;
  out["rid"] = m.rid;
  out["currentVersion"] = m.current_version;
  out["version"] = m.version;
  out["date"] = m.date ? nlohmann::ordered_json(*m.date) : nlohmann::ordered_json();
  out["body"] = m.body ? nlohmann::ordered_json(*m.body) : nlohmann::ordered_json();
  // Goes through text because `raw_json` is the sorting JSON type and `out` the ordered one; its
  // keys therefore arrive in sorted order.
  out["rawJson"] = nlohmann::ordered_json::parse(m.raw_json.dump());
  return out;
}

net::HttpClientOptions updater_tls_config(const std::vector<std::string>& extra_roots) {
  net::HttpClientOptions options;
  // Without this the machine's store would count too, and the list built below would no longer be
  // the whole set of accepted roots.
  options.system_roots = false;
  for (std::string_view root : updater::builtin_roots()) options.extra_root_certificates.emplace_back(root);
  options.extra_root_certificates.insert(options.extra_root_certificates.end(), extra_roots.begin(), extra_roots.end());
  return options;
}

std::expected<updater::Updater, std::string> configured_updater(const UpdaterContext& context) {
  updater::Settings settings;
  settings.endpoints = context.settings.endpoints;
  settings.pubkey = context.settings.pubkey;
  settings.current_version = context.current_version;
  settings.install_path = context.settings.install_path;
  settings.http = updater_tls_config(context.settings.extra_root_certificates);
  // Set after the TLS options, since that assignment replaces the whole `http` object. The limit
  // is 1 << 30 = 1,073,741,824 bytes.
  settings.http.max_body_bytes = MAX_PACKAGE_BYTES;
  auto built = updater::Updater::build(std::move(settings));
  if (!built) return std::unexpected(built.error().display);
  return std::move(*built);
}

std::string format_error_chain(const updater::Error& error) {
  std::string text = fmt::format("{}\ndebug: {}", error.display, error.debug);
  std::size_t depth = 0;
  // Follows the chain until a cause has no source. An error with two causes gives [0] for the
  // nearest and [1] for the one beneath it; an error without a cause gives just the first two
  // lines.
  for (const updater::Error* cause = error.source.get(); cause != nullptr; cause = cause->source.get()) {
    text += fmt::format("\ncaused by [{}]: {}\n  debug: {}", depth++, cause->display, cause->debug);
  }
  return text;
}

boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>> check_for_updates(
    std::shared_ptr<const UpdaterContext> context) {
  auto updater = configured_updater(*context);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected(std::move(found.error().display));
  if (!*found) co_return std::optional<UpdateMetadata>();
  UpdateMetadata metadata;
  metadata.current_version = (*found)->current_version;
  metadata.version = (*found)->version;
  metadata.body = (*found)->body;
  metadata.raw_json = (*found)->raw_json;
  // Must stay last: it moves the release away, and the fields above are copied from it.
  metadata.rid = context->keep(std::make_shared<updater::Release>(std::move(**found)));
  co_return std::optional<UpdateMetadata>(std::move(metadata));
}

boost::asio::awaitable<std::string> diagnose_update_error(std::shared_ptr<const UpdaterContext> context) {
  std::string diagnosis;
  auto updater = configured_updater(*context);
  if (!updater) {
    diagnosis = std::move(updater.error());
  } else {
    auto found = co_await updater->check();
    if (!found) {
      diagnosis = format_error_chain(found.error());
    } else if (!*found) {
      diagnosis = "check succeeded; no update available";
    } else {
      diagnosis = fmt::format("check succeeded; update {} is available", (*found)->version);
    }
  }
  // Logged at error level even when the check succeeds, so the diagnosis stands out in the log
  // either way.
  TLOG_ERROR("update check diagnostic", logs::display("diagnostic", diagnosis));
  co_return diagnosis;
}

}  // namespace tavrin::commands
