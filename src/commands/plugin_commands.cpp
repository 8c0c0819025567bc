/*
 * Runs plugin queries, editor operations and the plugin scan on the blocking pool and turns their
 * outcomes into answers. Status, parameters and state go through `ask_host`, which falls back to a
 * value of the caller's choice, so these three do not report an error when a host is absent.
 * Opening and closing an editor go through `editor_command`, which does report failures. The
 * helpers take the services by reference, kept alive by the shared pointer in the calling
 * coroutine's frame.
 */
#include "commands/plugin_commands.h"

#include "audio/plugins/descriptor.h"
#include "audio/plugins/editor.h"
#include "audio/plugins/registry.h"
#include "audio/plugins/scan.h"
#include "error/app_error.h"
#include "logs/log.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::ipc {

namespace {

using audio::plugins::host_api::PluginHost;
using boost::asio::awaitable;

// Names a format for the log. The switch has no default, so a compiler can warn about a new
// enumerator; the return after it covers values outside the enumeration.
std::string_view format_debug(audio::plugins::PluginFormat format) noexcept {
  switch (format) {
    case audio::plugins::PluginFormat::Clap: return "Clap";
    case audio::plugins::PluginFormat::Au: return "Au";
    case audio::plugins::PluginFormat::Vst3: return "Vst3";
  }
  return "Unknown";
}

// The three read-only commands: `ask` runs against the node's host on the blocking pool; no host
// gives `empty`, and so does a blocking job that failed (logged as "{command} task failed").
template <typename Ask>
awaitable<Answer> ask_host(const Services& s, std::string_view command, std::string node_id,
                           nlohmann::ordered_json empty, Ask ask) {
  // The id and the fallback are copied, not moved, because the failure branch below needs both
  // after the job is gone.
  auto job = [node_id, empty, ask = std::move(ask)]() -> nlohmann::ordered_json {
    // Looked up when the job runs, not when the command arrives, so a host removed in between
    // gives the fallback.
    PluginHost* host = audio::plugins::registry::for_node(node_id);
    if (host == nullptr) return empty;
    return ask(*host, node_id);
  };
  auto done = co_await s.runtime->spawn_blocking(std::move(job));
  if (!done) {
    TLOG_ERROR(fmt::format("{} task failed", command), logs::field("node_id", node_id));
    co_return empty;
  }
  co_return std::move(*done);
}

template <typename Operation>
awaitable<Answer> editor_command(const Services& s, std::string node_id, bool log_failure, Operation operation) {
  // The result has two layers: the outer one tells whether the job ran through, the inner one
  // whether the operation succeeded. Either failure becomes a plugin error, but only the inner one
  // can be logged here.
  auto done = co_await s.runtime->spawn_blocking(std::move(operation));
  if (!done)
    co_return std::unexpected(error::AppError::plugin(fmt::format("editor task for {} failed", node_id)).display());
  if (!*done) {
    if (log_failure) {
      TLOG_ERROR("open_plugin_editor failed", logs::field("node_id", node_id), logs::field("error", done->error()));
    }
    co_return std::unexpected(error::AppError::plugin(done->error()).display());
  }
  co_return nullptr;
}

}  // namespace

// The arguments of ask_host are named locals, not temporaries of the co_await expression: g++ 12
// may destroy those twice.

awaitable<Answer> plugin_status(std::shared_ptr<const Services> s, std::string node_id) {
  // A default status as the fallback gives a node without a host an object of the same shape as a
  // real status.
  nlohmann::ordered_json empty = to_json(audio::plugins::host_api::PluginStatus{});
  auto ask = [](PluginHost& host, const std::string& id) { return to_json(host.status(id)); };
  auto answer = co_await ask_host(*s, "plugin_status", std::move(node_id), std::move(empty), std::move(ask));
  co_return answer;
}

awaitable<Answer> get_plugin_params(std::shared_ptr<const Services> s, std::string node_id) {
  // An empty array, not null, so a caller can go through the parameters without a special case.
  nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  auto ask = [](PluginHost& host, const std::string& id) { return audio::plugins::host_api::to_json(host.params(id)); };
  auto answer = co_await ask_host(*s, "get_plugin_params", std::move(node_id), std::move(empty), std::move(ask));
  co_return answer;
}

awaitable<Answer> get_plugin_state(std::shared_ptr<const Services> s, std::string node_id) {
  nlohmann::ordered_json empty = nullptr;
  auto ask = [](PluginHost& host, const std::string& id) -> nlohmann::ordered_json {
    // Three outcomes: an error when the format cannot save its state, logged at debug level;
    // success without a state; and a state. The first two both answer null, so the caller cannot
    // tell them apart.
    auto state = host.save_state(id);
    if (!state) {
      TLOG_DEBUG("plugin state not persisted", logs::field("unsupported.format", format_debug(state.error().format)),
                 logs::field("capability", state.error().capability));
      return nullptr;
    }
    if (!*state) return nullptr;
    return **state;
  };
  auto answer = co_await ask_host(*s, "get_plugin_state", std::move(node_id), std::move(empty), std::move(ask));
  co_return answer;
}

awaitable<Answer> close_plugin_editor(std::shared_ptr<const Services> s, std::string node_id) {
  // Closing returns nothing, so it is wrapped as a success to fit `editor_command`; the answer is
  // then an error only if the job itself fails. The id is copied here because the call below moves
  // it.
  auto operation = [node_id]() -> std::expected<void, std::string> {
    audio::plugins::editor::close(node_id);
    return {};
  };
  auto answer = co_await editor_command(*s, std::move(node_id), false, std::move(operation));
  co_return answer;
}

awaitable<Answer> open_plugin_editor(std::shared_ptr<const Services> s, std::string node_id, std::string title) {
  auto operation = [node_id, title = std::move(title)] { return audio::plugins::editor::open(node_id, title); };
  auto answer = co_await editor_command(*s, std::move(node_id), true, std::move(operation));
  co_return answer;
}

awaitable<Answer> scan_plugins(std::shared_ptr<const Services> s) {
  auto scan = [] { return audio::plugins::scan::scan_all(); };
  auto found = co_await s->runtime->spawn_blocking(std::move(scan));
  if (!found) co_return std::unexpected(error::AppError::plugin("plugin scan task failed").display());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Keeps the order of the scan. As `out` starts as an array, a scan that finds nothing answers []
  // and not null.
  for (const auto& descriptor : *found) out.push_back(audio::plugins::to_json(descriptor));
  co_return out;
}

}  // namespace tavrin::ipc
